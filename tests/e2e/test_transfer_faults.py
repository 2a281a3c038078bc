"""zarvo end to end, as careless and hostile clients use it: clients that go away during a
transfer, a file that grows while it is sent, listings asked for without the final "/", and
paths that would make the server write listing pages of a client's choosing.
"""

import os
import re
import socket
import struct
import time
import unittest
import urllib.parse

from zarvo_e2e import EXCHANGE_LIMIT_S, ServerTest, needs_binary

INDEX_PAGE = b"<html>index</html>"
SUB_PAGE = b"<html>a page in SUB</html>"
BIG_SIZE = 1024 * 1024
HUGE_SIZE = 8 * 1024 * 1024  # sent whole it takes the server about ten seconds
FREED_LIMIT_S = 3


@needs_binary
class TransferFaults(ServerTest):
    @classmethod
    def prepare(cls):
        cls.root = os.path.join(cls.folder, "WWW")
        cls.write_file("zarvo.cfg", b"rootdir=WWW\r\n")
        cls.write_file(os.path.join("WWW", "INDEX.HTM"), INDEX_PAGE)
        cls.write_file(os.path.join("WWW", "OTHER.HTM"), b"<html>other</html>")
        cls.write_file(os.path.join("WWW", "SUB", "PAGE.HTM"), SUB_PAGE)
        cls.write_file(os.path.join("WWW", "HUGE.BIN"), b"h" * HUGE_SIZE)

    def seconds_until_another_client_is_served(self):
        started = time.monotonic()
        status, _, body = self.get("/INDEX.HTM")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", INDEX_PAGE))
        return time.monotonic() - started

    def test_01_a_client_that_goes_away_frees_the_server(self):
        for reset in (False, True):
            with self.subTest(reset=reset):
                client = socket.create_connection(("127.0.0.1", self.port),
                                                  timeout=EXCHANGE_LIMIT_S)
                client.sendall(b"GET /HUGE.BIN HTTP/1.1\r\nHost: e2e.test\r\n\r\n")
                received = 0
                while received < 64 * 1024:
                    received += len(client.recv(65536))
                if reset:
                    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      struct.pack("ii", 1, 0))
                client.close()
                self.assertLess(self.seconds_until_another_client_is_served(), FREED_LIMIT_S)

    def test_02_a_client_that_stays_gets_every_byte(self):
        status, headers, body = self.get("/HUGE.BIN")
        self.assertEqual((status, headers["Content-Length"]), ("HTTP/1.1 200 OK", str(HUGE_SIZE)))
        self.assertEqual(body, b"h" * HUGE_SIZE)

    def test_03_a_file_that_grows_while_it_is_sent_keeps_its_framing(self):
        path = os.path.join(self.root, "GROWS.BIN")
        original = os.urandom(BIG_SIZE)
        self.write_file(os.path.join("WWW", "GROWS.BIN"), original)
        self.addCleanup(os.remove, path)
        client = self.connect()
        client.sendall(b"GET /GROWS.BIN HTTP/1.1\r\nHost: e2e.test\r\n"
                       b"Connection: Keep-Alive\r\n\r\n")
        received = bytearray()
        while b"\r\n\r\n" not in received:
            chunk = client.recv(65536)
            self.assertTrue(chunk, "closed before the header block")
            received += chunk
        with open(path, "ab") as grown:
            grown.write(b"g" * BIG_SIZE)
        head, _, body = bytes(received).partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: %d\r\n" % BIG_SIZE, head)
        body = bytearray(body)
        while len(body) < BIG_SIZE:
            chunk = client.recv(65536)
            if not chunk:
                break
            body += chunk
        self.assertEqual(bytes(body), original)
        # The next answer on the kept connection starts where the announced body ended.
        client.sendall(b"GET /INDEX.HTM HTTP/1.1\r\nHost: e2e.test\r\n\r\n")
        status, _, body = self.read_one_response(client)
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", INDEX_PAGE))

    def follow(self, base, body):
        """The page that the listing's link to PAGE.HTM leads to from the URL path base."""
        links = re.findall(rb'<a href="([^"]*)">PAGE.HTM</a>', body)
        self.assertEqual(len(links), 1, body)
        target = urllib.parse.urljoin("http://e2e.test" + base, links[0].decode())
        return self.get(urllib.parse.urlsplit(target).path)

    def test_04_listing_links_lead_to_the_files_with_and_without_the_slash(self):
        for path in ("/SUB/", "/SUB", "/sub", "/SUB/INDEX.HTM"):
            with self.subTest(path=path):
                status, _, body = self.get(path)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(self.follow(path, body)[::2], ("HTTP/1.1 200 OK", SUB_PAGE))
                # The page as saved in the folder leads to the same file when fetched later.
                _, _, saved = self.get("/SUB/LISTDIR.HTM")
                self.assertEqual(self.follow("/SUB/LISTDIR.HTM", saved)[2], SUB_PAGE)

    def test_05_a_default_document_after_a_file_name_creates_nothing(self):
        def names():
            return sorted(os.path.join(top, name) for top, folders, files in os.walk(self.root)
                          for name in folders + files)

        before = names()
        for path in ("/OTHER.HTMINDEX.HTM", "/OTHER.HTMINDEX.HTMINDEX.HTM",
                     "/SUB/PAGE.HTMindex.htm", "/NONE/INDEX.HTM"):
            with self.subTest(path=path):
                status, headers, body = self.get(path)
                self.assertEqual((status, headers["Content-Length"], body),
                                 ("HTTP/1.1 404 NOT FOUND", "0", b""))
        self.assertEqual(names(), before)

    def test_20_esc_ends_it(self):
        self.end_with_esc()


if __name__ == "__main__":
    unittest.main(verbosity=2)
