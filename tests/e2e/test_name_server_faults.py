"""Name servers that fail, end to end, for both resolvers: the server's (its dynamic-DNS client's
lookups) and ping's. The real binaries on the real driver; the name server is the test's own on
127.0.0.1 (NETKERN_DNS, NETKERN_REMOTE_PORTS=53=<port>). How each resolver reads every kind of
malformed reply is shown on the stand-in driver by the unit tests; here it is what the programs
do next, and when.

- zarvo: a name server that never answers (it sends only stray datagrams under another
  identifier, one of them with a looping name) or answers after the resolver's 15 s: the lookup
  gives 0.0.0.0 at 15 s; the address check reaches nothing (0.0.0.0 is no host, though this
  machine's host would take it for itself and hand the request to whatever listens here),
  gives up with "No reply from server", "zarvo.cfg" keeps its address and the server serves
  again. Garbage under the query's identifier ends the lookup at once with 0.0.0.0, the same
  way on. An answer whose owner name is a compression pointer to itself is no trap: the
  server's resolver takes every owner name as the two bytes of a pointer and never follows it,
  so the address is used and the check goes on at once.
  A datagram too long for the resolver's buffer and a flood of strays (more than the driver's
  queue holds) before the answer only delay it: the answer is taken. With no name server
  (NETKERN_DNS=none) no query is sent at all, not even to this machine: the lookup fails at
  once ("DNS lookup error: TCP_NotAttached") and the check reaches nothing.
- ping: a name server that answers after ping's 10 s wait, or never: "Error - unable to locate "
  and the name, and ping goes on with 0.0.0.0 until ESC. One that answers at once with garbage
  or looping names: the same message at once. The oversized datagram and the flood (more than
  the driver's queue holds) before the answer only delay it. A break (SIGINT, SIGTERM, SIGHUP)
  while ping waits for a name server that never answers ends it at once.
"""

import os
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

from zarvo_e2e import CHECK_ADDRESS, ESC, PING_BANNER, PING_BINARY, DynamicDnsTest, NameServer, \
    PingTest, WebServer, answer, check_page, needs_binary, ping_environment, question_end, \
    waits_out_limits

RESOLVER_LIMIT_S = 15
PING_RESOLVER_LIMIT_S = 10
# A break ends a wait within a tick; this bound leaves room for a loaded machine.
BREAK_LIMIT_S = 2
UNABLE_TO_LOCATE = "Error - unable to locate "


def not_our_identifier(query):
    return bytes([query[0] ^ 0xFF, query[1] ^ 0xFF])


FLOOD = 40  # more than the driver's queue of 32 datagrams a session, and ping's 16 of old
OVERSIZED = 5000  # more than either resolver's buffer (4096 and 512 bytes)


def flood_before(address):
    """A datagram too long for the buffer under another identifier, a flood of strays, then the
    answer with the address."""
    def reply(query):
        oversized = answer(not_our_identifier(query) + query[2:], "127.0.0.9")
        oversized += b"\0" * (OVERSIZED - len(oversized))
        strays = [(0.05, answer(not_our_identifier(query) + query[2:], "127.0.0.9"))] * FLOOD
        return [(0.0, oversized)] + strays + [(0.3, answer(query, address))]
    return reply


def garbage_only(query):
    """Datagrams that answer no query of the sender: junk, and a reply with a looping name under
    another identifier. Never an answer."""
    looping = (not_our_identifier(query) + b"\x81\x80" + struct.pack(">HHHH", 1, 1, 0, 0) +
               query[12:question_end(query)] + b"\xc0" + bytes([question_end(query)]) +
               struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.9"))
    return [(0.0, not_our_identifier(query) + b"\xff" * 300), (0.2, looping),
            (0.4, not_our_identifier(query))]


def owner_pointing_at_itself(query):
    return b"\xc0" + bytes([question_end(query)])


def after_the_wait(limit_s):
    """A name server that answers, but only after the resolver has given up."""
    return lambda query: [(limit_s + 1.5, answer(query, "127.0.0.1"))]


@needs_binary
class ServerResolver(DynamicDnsTest):
    """The dynamic-DNS client's first pass with a name server that fails, and a listener on this
    machine's port of the check server that no request may reach."""

    def setUp(self):
        super().setUp()
        self.name_server.reply = garbage_only
        self.trap = WebServer("127.0.0.1", self.check_server.port)
        self.addCleanup(self.trap.stop)
        self.write_config("1.2.3.4")

    def looked_up(self, reply):
        """Starts zarvo with the name server answering by reply; returns the check host's
        address as the screen shows it and the seconds the lookup took."""
        self.name_server.reply = reply
        started = time.monotonic()
        self.start()
        line = self.wait_for_line("The IP-Address of checkip is:")
        return line[len("The IP-Address of checkip is: "):], time.monotonic() - started

    def assert_check_reached_nothing(self):
        self.wait_for_line("No reply from server")
        self.assertEqual(self.wait_for_line("Dynamic IP retrieved:"),
                         "Dynamic IP retrieved:1.2.3.4")
        self.assert_serves()
        self.assertEqual(len(self.name_server.queries), 1)
        self.assertEqual(self.trap.requests, [], "the request went to this machine")
        self.assertEqual(self.check_server.requests, [])
        self.assertTrue(self.config().endswith("\r\ndynip=1.2.3.4\r\n"))
        self.assertNotIn("DNS lookup error", self.output())
        self.assert_credential_kept_secret(self.end())

    def assert_gives_up_at_15_seconds(self, reply):
        address, took = self.looked_up(reply)
        self.assertEqual(address, "0.0.0.0")
        self.assertGreater(took, RESOLVER_LIMIT_S - 1)
        self.assertLess(took, RESOLVER_LIMIT_S + 5)
        self.assert_check_reached_nothing()

    @waits_out_limits
    def test_a_name_server_that_never_answers(self):
        self.assert_gives_up_at_15_seconds(garbage_only)

    @waits_out_limits
    def test_an_answer_after_the_wait_is_not_taken(self):
        self.assert_gives_up_at_15_seconds(after_the_wait(RESOLVER_LIMIT_S))

    def test_garbage_under_our_identifier_ends_the_lookup_at_once(self):
        address, took = self.looked_up(
            lambda query: [(0.0, query[:2] + b"\x81\x80" + b"\xff" * 64)])
        self.assertEqual(address, "0.0.0.0")
        self.assertLess(took, RESOLVER_LIMIT_S - 5)
        self.assert_check_reached_nothing()

    def test_an_owner_name_pointing_at_itself_is_not_followed(self):
        self.check_server.reply = check_page("1.2.3.4")
        address, took = self.looked_up(lambda query: [
            (0.0, answer(query, CHECK_ADDRESS, owner_pointing_at_itself(query)))])
        self.assertEqual(address, CHECK_ADDRESS)
        self.assertLess(took, RESOLVER_LIMIT_S - 5)
        self.assertEqual(self.wait_for_line("Dynamic IP retrieved:"),
                         "Dynamic IP retrieved:1.2.3.4")
        self.assert_serves()
        self.assertEqual(len(self.check_server.requests), 1)
        self.assertEqual(self.update_server.requests, [])
        self.assertEqual(self.trap.requests, [])
        self.assert_credential_kept_secret(self.end())

    def test_an_oversized_datagram_and_a_flood_only_delay_the_answer(self):
        self.check_server.reply = check_page("1.2.3.4")
        address, took = self.looked_up(flood_before(CHECK_ADDRESS))
        self.assertEqual(address, CHECK_ADDRESS)
        self.assertLess(took, RESOLVER_LIMIT_S - 5)
        self.assertNotIn("DNS lookup error", self.output())
        self.assertEqual(self.wait_for_line("Dynamic IP retrieved:"),
                         "Dynamic IP retrieved:1.2.3.4")
        self.assertEqual(len(self.check_server.requests), 1)
        self.assertEqual(self.trap.requests, [])
        self.assert_serves()
        self.assert_credential_kept_secret(self.end())

    def test_no_name_server_gets_no_query(self):
        # The name server the map names would answer: only a query sent to 0.0.0.0, which the
        # host delivers to this machine, would reach it.
        self.environment["NETKERN_DNS"] = "none"
        self.check_server.reply = check_page("5.6.7.8")
        address, took = self.looked_up(
            lambda query: [(0.0, answer(query, CHECK_ADDRESS))])
        self.assertEqual(address, "0.0.0.0")
        self.assertLess(took, RESOLVER_LIMIT_S - 5)
        self.assertIn("DNS lookup error: TCP_NotAttached", self.output().splitlines())
        self.wait_for_line("No reply from server")
        self.assertEqual(self.wait_for_line("Dynamic IP retrieved:"),
                         "Dynamic IP retrieved:1.2.3.4")
        self.assert_serves()
        self.assertEqual(self.name_server.queries, [])
        self.assertEqual(self.check_server.requests, [])
        self.assertEqual(self.trap.requests, [])
        self.assertTrue(self.config().endswith("\r\ndynip=1.2.3.4\r\n"))
        self.assert_credential_kept_secret(self.end())


@unittest.skipUnless(os.path.exists(PING_BINARY), "the ping binary is not built")
class PingResolver(PingTest):
    def ping_with(self, reply, keys):
        took, code, output, queries = self.timed_ping(reply, keys)
        self.assert_unable_to_locate(code, output, queries)
        return took

    def timed_ping(self, reply, keys):
        """Runs ping for "nosuch" against a name server answering by reply; returns the seconds
        it ran, its exit code, its output and the queries the name server received."""
        server = NameServer(reply)
        self.addCleanup(server.stop)
        started = time.monotonic()
        code, output = self.run_ping(
            ["-dns=127.0.0.1", "nosuch"], keys=keys,
            environment={"NETKERN_REMOTE_PORTS": "53=%d" % server.port})
        return time.monotonic() - started, code, output, server.queries

    def assert_unable_to_locate(self, code, output, queries):
        self.assertEqual(code, 0, output)
        self.assertIn("\r\n%snosuch\r\nTrying 0.0.0.0\r\n" % UNABLE_TO_LOCATE, output)
        self.assertEqual(len(queries), 1)

    def test_no_answer_in_time(self):
        # The two runs wait side by side, each with a name server of its own.
        replies = {"never, only strays": garbage_only,
                   "after the wait": after_the_wait(PING_RESOLVER_LIMIT_S)}
        results = {}

        def run(what):
            try:
                results[what] = self.timed_ping(replies[what],
                                                keys=[(PING_RESOLVER_LIMIT_S + 2, ESC)])
            except BaseException as error:  # noqa: BLE001 - reported below, in the test's thread
                results[what] = error

        runs = [threading.Thread(target=run, args=(what,)) for what in replies]
        for thread in runs:
            thread.start()
        for thread in runs:
            thread.join()
        for what in replies:
            with self.subTest(name_server=what):
                if isinstance(results[what], BaseException):
                    raise results[what]
                took, code, output, queries = results[what]
                self.assert_unable_to_locate(code, output, queries)
                self.assertGreater(took, PING_RESOLVER_LIMIT_S - 1)
                self.assertLess(took, PING_RESOLVER_LIMIT_S + 10)

    def test_garbage_and_looping_names_at_once(self):
        replies = {
            "0xFF bytes behind the flags": lambda query: query[:2] + b"\x81\x80" + b"\xff" * 64,
            "an owner name pointing at itself": lambda query: answer(
                query, "127.0.0.1", owner_pointing_at_itself(query)),
            "a label running past the end": lambda query: (
                query[:2] + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0) + b"\x3f" + b"a" * 10),
        }
        for what, make in replies.items():
            with self.subTest(reply=what):
                took = self.ping_with(lambda query: [(0.0, make(query))],
                                      keys=[(1.0, ESC)])
                self.assertLess(took, PING_RESOLVER_LIMIT_S)

    def test_an_oversized_datagram_and_a_flood_only_delay_the_answer(self):
        server = NameServer(flood_before("127.0.0.1"))
        self.addCleanup(server.stop)
        code, output = self.run_ping(
            ["-dns=127.0.0.1", "flooded"], keys=[(2.0, ESC)],
            environment={"NETKERN_REMOTE_PORTS": "53=%d" % server.port})
        self.assertEqual(code, 0, output)
        self.assertIn("\r\nTrying 127.0.0.1\r\n", output)
        self.assertNotIn(UNABLE_TO_LOCATE, output)
        self.assertEqual(len(server.queries), 1)

    def test_a_break_ends_the_wait_for_a_name_server_at_once(self):
        environment = ping_environment()
        for sent in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sent.name):
                server = NameServer(lambda query: [])
                self.addCleanup(server.stop)
                environment.update({"NETKERN_DNS": "127.0.0.1",
                                    "NETKERN_REMOTE_PORTS": "53=%d" % server.port})
                process = subprocess.Popen([PING_BINARY, "silent.test"], env=environment,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT)
                self.addCleanup(process.kill)
                self.addCleanup(process.stdin.close)
                deadline = time.monotonic() + 10
                while not server.queries and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(len(server.queries), 1, "ping sent no query")
                time.sleep(0.2)  # well inside the driver's wait for the reply
                sent_at = time.monotonic()
                process.send_signal(sent)
                try:
                    output, _ = process.communicate(timeout=PING_RESOLVER_LIMIT_S + 5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    output, _ = process.communicate()
                took = time.monotonic() - sent_at
                self.assertLess(took, BREAK_LIMIT_S, output)
                self.assertEqual(process.returncode, 0, output)
                # Ended where it was: no candidate reported, no echoes.
                self.assertEqual(output.decode("utf-8", "replace"), PING_BANNER + "\r\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
