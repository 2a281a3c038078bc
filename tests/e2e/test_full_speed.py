"""zarvo end to end with the BIOS wait limited to nothing (PC_WAIT_LIMIT=0): the pause after each
slice is gone, and the driver's own send wait holds the pace. A 20 MB file arrives whole, byte for
byte, to a client that reads slowly and to one that reads as fast as it can; a client that stops
reading holds the server no longer than the send time limit.
"""

import hashlib
import os
import socket
import time
import unittest

from zarvo_e2e import ServerTest, needs_binary, read_to_close, split_response

FILE_SIZE = 20 * 1000 * 1000
INDEX_PAGE = b"<html>index</html>"
# The wait limit the server gives each send; past it the connection is given up.
SEND_LIMIT_S = 20
# What the stalled client's answer may take beyond it: the buffers that fill first, the close.
FREED_MARGIN_S = 10
# The slow client: a small receive buffer, small reads, a pause after each.
SLOW_READ_SIZE = 16 * 1024
SLOW_PAUSE_S = 0.001
TRANSFER_LIMIT_S = 120


@needs_binary
class FullSpeed(ServerTest):
    ENVIRONMENT = {"PC_WAIT_LIMIT": "0"}

    @classmethod
    def prepare(cls):
        cls.write_file("zarvo.cfg", b"rootdir=WWW\r\n")
        cls.write_file(os.path.join("WWW", "INDEX.HTM"), INDEX_PAGE)
        # Random bytes: a slice lost, doubled or sent out of order shows in the digest.
        cls.content = os.urandom(FILE_SIZE)
        cls.write_file(os.path.join("WWW", "BIG.BIN"), cls.content)

    def request_big_file(self, receive_buffer=None):
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(client.close)
        if receive_buffer:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        client.settimeout(TRANSFER_LIMIT_S)
        client.connect(("127.0.0.1", self.port))
        client.sendall(b"GET /BIG.BIN HTTP/1.1\r\nHost: e2e.test\r\n\r\n")
        return client

    def assert_whole(self, raw):
        status, headers, body = split_response(raw)
        self.assertEqual((status, headers["Content-Length"]), ("HTTP/1.1 200 OK", str(FILE_SIZE)))
        self.assertEqual(len(body), FILE_SIZE)
        self.assertEqual(hashlib.sha256(body).hexdigest(),
                         hashlib.sha256(self.content).hexdigest())

    def test_01_a_client_that_reads_at_full_speed_gets_every_byte(self):
        self.assert_whole(read_to_close(self.request_big_file()))

    def test_02_a_client_that_reads_slowly_gets_every_byte(self):
        client = self.request_big_file(receive_buffer=32 * 1024)
        deadline = time.monotonic() + TRANSFER_LIMIT_S
        received = bytearray()
        while time.monotonic() < deadline:
            chunk = client.recv(SLOW_READ_SIZE)
            if not chunk:
                break
            received += chunk
            time.sleep(SLOW_PAUSE_S)
        self.assert_whole(bytes(received))

    def test_03_a_client_that_stops_reading_frees_the_server_within_the_send_limit(self):
        stalled = self.request_big_file(receive_buffer=32 * 1024)
        self.assertTrue(stalled.recv(SLOW_READ_SIZE))  # the answer has begun; no more is read
        started = time.monotonic()
        other = socket.create_connection(("127.0.0.1", self.port),
                                         timeout=SEND_LIMIT_S + FREED_MARGIN_S)
        self.addCleanup(other.close)
        other.sendall(b"GET /INDEX.HTM HTTP/1.1\r\nHost: e2e.test\r\n\r\n")
        status, _, body = split_response(read_to_close(other))
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", INDEX_PAGE))
        self.assertLess(time.monotonic() - started, SEND_LIMIT_S + FREED_MARGIN_S)

    def test_04_the_server_still_ends_on_esc(self):
        self.end_with_esc()


if __name__ == "__main__":
    unittest.main()
