"""zarvo soaked: 10,000 requests over loopback, good and hostile mixed, on the real binary.

The mix, drawn in a fixed order from a seeded shuffle: pages, missing pages, HEAD, Keep-Alive
runs, dropped requests (".."), over-long requests, 64 KiB of junk, clients that connect and
vanish or reset at once, half requests, clients that reset or stop reading in the middle of a
body, and CGI requests (query and POST). Every answer is checked as it comes.

Afterwards the server still answers a plain GET; its open descriptors and resident memory,
measured after a warm-up, are back where they were; and its log holds one entry block per
request it received (a request text handed to the request handler: a client that sends nothing
gives none), with a screen line for each request that was answered rather than dropped.

The figures (requests, time, descriptors and memory before and after) go to standard error.

Under AddressSanitizer (ZARVO_SANITIZE=ON) the resident memory is shown but not compared:
the sanitizer keeps freed blocks in its quarantine (256 MB by default) so that a use after free
is caught, and the server's memory grows by that much whatever it does. There the soak is a run
of the whole mix under the sanitizer, and LeakSanitizer checks at the end that nothing leaked;
the memory comparison is the normal build's.
"""

import os
import random
import re
import socket
import struct
import sys
import time
import unittest

from zarvo_e2e import EXCHANGE_LIMIT_S, ServerTest, needs_binary, read_to_close, split_response

SOAK_REQUESTS = 10000
WARM_UP_REQUESTS = 400
SEED = 12
SOAK_LIMIT_S = 300  # the whole soak; it takes well under a minute on this kind of machine
SETTLE_LIMIT_S = 15  # closed connections drain in the driver for a bounded time
DESCRIPTOR_TOLERANCE = 0
MEMORY_TOLERANCE_KB = 1024
UNDER_SANITIZER = os.environ.get("ZARVO_SANITIZE", "").upper() in ("ON", "1", "TRUE", "YES")

INDEX_PAGE = b"<html>soak index</html>"
BIG_SIZE = 128 * 1024  # paced out by the server at about 0.8 MB/s
BIG_BODY = bytes(range(256)) * (BIG_SIZE // 256)
JUNK_SIZE = 64 * 1024
OVER_LONG_SIZE = 5000
STOP_READING_PAUSE_S = 0.2
CGI_PROGRAM = b"#!/bin/sh\nprintf 'cgi:'\ncat\n"

REQUEST_HEADING = b"Request received from browser:"
SCREEN_HEADING = b"Log message on screen of Zarvo web server:"
SCREEN_LINE = re.compile(rb"^ *\d+ \d\d:\d\d:\d\d +\d 127\.0\.0\.1 ")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def descriptor_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Tally:
    """What the server must have logged: entry blocks, and screen lines (answered requests)."""

    def __init__(self):
        self.requests = 0  # soak requests: every client counts, each request of a Keep-Alive run
        self.entries = 0
        self.answered = 0

    def add(self, requests, entries, answered):
        self.requests += requests
        self.entries += entries
        self.answered += answered


@needs_binary
class Soak(ServerTest):
    @classmethod
    def prepare(cls):
        cls.write_file("zarvo.cfg", b"rootdir=WWW\r\nlogfile=YES\r\n")
        cls.write_file(os.path.join("WWW", "INDEX.HTM"), INDEX_PAGE)
        cls.write_file(os.path.join("WWW", "BIG.BIN"), BIG_BODY)
        cls.write_file(os.path.join("cgi_bin", "ECHO.BAT"), CGI_PROGRAM, 0o755)

    # One client of each kind: it checks its answer and returns (requests, entries, answered).

    def whole_exchange(self, request):
        client = self.connect()
        client.sendall(request)
        raw = read_to_close(client)
        client.close()
        return raw

    def expect_answer(self, request, status, body):
        got_status, headers, got_body = split_response(self.whole_exchange(request))
        self.assertEqual(got_status, status, request[:60])
        self.assertEqual(got_body, body, request[:60])
        self.assertEqual(headers["Content-Length"], str(len(body)))

    def page(self, serial):
        self.expect_answer(b"GET /INDEX.HTM HTTP/1.1\r\nHost: soak.test\r\n\r\n",
                           "HTTP/1.1 200 OK", INDEX_PAGE)
        return 1, 1, 1

    def missing(self, serial):
        self.expect_answer(b"GET /NO%d.HTM HTTP/1.1\r\nHost: soak.test\r\n\r\n" % serial,
                           "HTTP/1.1 404 NOT FOUND", b"")
        return 1, 1, 1

    def head(self, serial):
        raw = self.whole_exchange(b"HEAD /INDEX.HTM HTTP/1.1\r\nHost: soak.test\r\n\r\n")
        status, headers, body = split_response(raw)
        self.assertEqual((status, headers["Content-Length"], body),
                         ("HTTP/1.1 200 OK", str(len(INDEX_PAGE)), b""))
        return 1, 1, 1

    def keep_alive(self, serial):
        client = self.connect()
        runs = 3
        for n in range(runs):
            connection = "Connection: Keep-Alive\r\n" if n < runs - 1 else ""
            client.sendall(b"GET /INDEX.HTM HTTP/1.1\r\nHost: soak.test\r\n%s\r\n" %
                           connection.encode())
            status, _, body = self.read_one_response(client)
            self.assertEqual((status, body), ("HTTP/1.1 200 OK", INDEX_PAGE))
        self.assertEqual(read_to_close(client), b"")
        client.close()
        return runs, runs, runs

    def dropped(self, serial):
        self.assertEqual(self.whole_exchange(b"GET /../etc/passwd HTTP/1.1\r\n\r\n"), b"")
        return 1, 1, 0

    def over_long_line(self, serial):
        # The one receive holds the start of the line only, without "HTTP": dropped.
        request = b"GET /" + b"A" * OVER_LONG_SIZE + b" HTTP/1.1\r\n\r\n"
        self.assertEqual(self.whole_exchange(request), b"")
        return 1, 1, 0

    def over_long_header(self, serial):
        request = (b"GET /INDEX.HTM HTTP/1.1\r\nHost: soak.test\r\nX-Filler: " +
                   b"f" * OVER_LONG_SIZE + b"\r\n\r\n")
        self.expect_answer(request, "HTTP/1.1 200 OK", INDEX_PAGE)
        return 1, 1, 1

    def junk(self, serial):
        # No "H", so no "HTTP" in it: the server drops it, and the driver drains the rest.
        junk = self.random.randbytes(JUNK_SIZE).replace(b"H", b"h")
        self.assertEqual(self.whole_exchange(junk), b"")
        return 1, 1, 0

    def vanish(self, serial):
        self.connect().close()
        return 1, 0, 0

    def reset_at_once(self, serial):
        client = self.connect()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        return 1, 0, 0

    def half_then_gone(self, serial):
        client = self.connect()
        client.sendall(b"GET /INDEX.HTM HTT")
        client.close()
        return 1, 1, 0

    def half_then_wait(self, serial):
        # Without "HTTP" the part is dropped; with it, but without the empty line, answered.
        client = self.connect()
        client.sendall(b"GET /INDEX.HTM HT")
        self.assertEqual(read_to_close(client), b"")
        client.close()
        status, _, body = split_response(
            self.whole_exchange(b"GET /INDEX.HTM HTTP/1.1\r\nHost: soak.te"))
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", INDEX_PAGE))
        return 2, 2, 1

    def reset_mid_body(self, serial):
        client = self.connect()
        client.sendall(b"GET /BIG.BIN HTTP/1.1\r\nHost: soak.test\r\n\r\n")
        received = 0
        while received < 8192:
            chunk = client.recv(65536)
            self.assertTrue(chunk, "closed before 8192 bytes")
            received += len(chunk)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        return 1, 1, 1

    def stop_reading(self, serial):
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(client.close)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.settimeout(EXCHANGE_LIMIT_S)
        client.connect(("127.0.0.1", self.port))
        client.sendall(b"GET /BIG.BIN HTTP/1.1\r\nHost: soak.test\r\n\r\n")
        self.assertTrue(client.recv(4096))
        time.sleep(STOP_READING_PAUSE_S)
        client.close()
        return 1, 1, 1

    def cgi_query(self, serial):
        query = b"a=%d&b=2" % serial
        self.expect_answer(b"GET /cgi_bin/echo?%s HTTP/1.1\r\nHost: soak.test\r\n\r\n" % query,
                           "HTTP/1.1 200 OK", b"cgi:" + query)
        return 1, 1, 1

    def cgi_post(self, serial):
        data = b"field=%d" % serial
        self.expect_answer(b"POST /cgi_bin/ECHO.BAT HTTP/1.1\r\nHost: soak.test\r\n"
                           b"Content-Length: %d\r\n\r\n%s" % (len(data), data),
                           "HTTP/1.1 200 OK", b"cgi:" + data)
        return 1, 1, 1

    # Kinds with their weights out of 1000 clients.
    MIX = (
        ("page", 420), ("missing", 100), ("head", 80), ("keep_alive", 40), ("dropped", 60),
        ("over_long_line", 25), ("over_long_header", 20), ("junk", 15), ("vanish", 30),
        ("reset_at_once", 20), ("half_then_gone", 20), ("half_then_wait", 15),
        ("reset_mid_body", 10), ("stop_reading", 2), ("cgi_query", 30), ("cgi_post", 20),
    )

    def run_clients(self, request_count, tally, deadline):
        kinds = [name for name, weight in self.MIX for _ in range(weight)]
        started = tally.requests
        serial = 0
        while tally.requests - started < request_count:
            if serial % len(kinds) == 0:
                self.random.shuffle(kinds)
            kind = kinds[serial % len(kinds)]
            try:
                tally.add(*getattr(self, kind)(serial))
            except Exception as error:
                raise AssertionError("client %d (%s) failed: %r" % (serial, kind, error))
            self.doCleanups()
            serial += 1
            self.assertLess(time.monotonic(), deadline, "the soak ran out of time")
        return serial

    def settled(self, pid):
        """The descriptor count once closed connections have drained (no change for a second),
        at most SETTLE_LIMIT_S."""
        deadline = time.monotonic() + SETTLE_LIMIT_S
        last, steady_since = descriptor_count(pid), time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - steady_since < 1.0:
            time.sleep(0.2)
            now = descriptor_count(pid)
            if now != last:
                last, steady_since = now, time.monotonic()
        return last

    def back_to(self, pid, descriptors):
        """The descriptor count once it is back to `descriptors`, or the last reading after
        SETTLE_LIMIT_S: the driver lets a closed connection drain for a bounded time, and a
        busy machine may run the server late."""
        deadline = time.monotonic() + SETTLE_LIMIT_S
        now = descriptor_count(pid)
        while now > descriptors and time.monotonic() < deadline:
            time.sleep(0.2)
            now = descriptor_count(pid)
        return now

    def test_soak(self):
        self.random = random.Random(SEED)
        pid = self.server.pid
        tally = Tally()
        deadline = time.monotonic() + SOAK_LIMIT_S

        self.run_clients(WARM_UP_REQUESTS, tally, deadline)
        self.page(-1)
        tally.add(1, 1, 1)
        descriptors_before = self.settled(pid)
        memory_before = rss_kb(pid)
        warm_up = Tally()
        warm_up.__dict__.update(tally.__dict__)

        started = time.monotonic()
        clients = self.run_clients(SOAK_REQUESTS, tally, deadline)
        soak_s = time.monotonic() - started

        self.page(-2)
        tally.add(1, 1, 1)
        descriptors_after = self.back_to(pid, descriptors_before)
        memory_after = rss_kb(pid)
        self.end_with_esc()

        with open(os.path.join(self.folder, "zarvo.log"), "rb") as log:
            lines = log.read().split(b"\r\n")
        entries = lines.count(REQUEST_HEADING)
        blocks_opened = sum(1 for at, line in enumerate(lines)
                            if line == REQUEST_HEADING and at > 0 and lines[at - 1] == b" ")
        closings = lines.count(SCREEN_HEADING)
        screen_lines = sum(1 for line in lines if SCREEN_LINE.match(line))

        print("soak: %d requests from %d clients in %.1f s (%d entry blocks, %d answered); "
              "descriptors %d -> %d; VmRSS %d kB -> %d kB" %
              (tally.requests - warm_up.requests, clients, soak_s,
               tally.entries - warm_up.entries, tally.answered - warm_up.answered,
               descriptors_before, descriptors_after, memory_before, memory_after),
              file=sys.stderr)

        self.assertLessEqual(descriptors_after, descriptors_before + DESCRIPTOR_TOLERANCE)
        if not UNDER_SANITIZER:
            self.assertLessEqual(memory_after, memory_before + MEMORY_TOLERANCE_KB)
        self.assertEqual((entries, blocks_opened, closings, screen_lines),
                         (tally.entries, tally.entries, tally.entries, tally.answered))


if __name__ == "__main__":
    unittest.main()
