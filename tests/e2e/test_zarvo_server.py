"""zarvo end to end: the real binary on the real resident driver, served over loopback.

The server runs in a temporary folder with its own zarvo.cfg and web root, listening on a
free host port (NETKERN_LISTEN_PORTS=80=<port>), its keyboard a pipe that the last test writes
ESC to. Every wait is bounded; the server is killed at the end whatever happened.
"""

import hashlib
import os
import shutil
import socket
import time
import unittest

from zarvo_e2e import EXCHANGE_LIMIT_S, ServerTest, needs_binary, split_response

IDLE_TIMEOUT_S = 15

INDEX_PAGE = b"<html><title>home</title>the index page</html>\r\n"
SUB_PAGE = b"<html>a page in SUB</html>\r\n"
BIG_SIZE = 1024 * 1024

HEADINGS = "  Nr Time      C IP of Request  Domain         Size     URL"
TITLE = " THE ZARVO WEB SERVER "
TERMINATED = "ZARVO WEB SERVER terminated"


@needs_binary
class ZarvoServer(ServerTest):
    @classmethod
    def prepare(cls):
        cls.root = os.path.join(cls.folder, "WWW")
        os.makedirs(os.path.join(cls.root, "SUB"))
        cls.write_file("zarvo.cfg", b"; end-to-end site\r\nrootdir=WWW\r\nlogfile=YES\r\n")
        cls.write_root("INDEX.HTM", INDEX_PAGE)
        cls.write_root("OTHER.HTM", b"<html>other</html>")
        cls.write_root(os.path.join("SUB", "PAGE.HTM"), SUB_PAGE)
        cls.write_root(os.path.join("SUB", "NOTES.TXT"), b"not listed")
        cls.big = os.urandom(BIG_SIZE)
        cls.write_root("BIG.BIN", cls.big)
        cls.dump = os.path.join(cls.folder, "screen.txt")

    @classmethod
    def extra_environment(cls):
        return {
            "NETKERN_ADDRESS": "10.0.0.5",
            "NETKERN_NETMASK": "255.0.0.0",
            "NETKERN_GATEWAY": "10.0.0.1",
            "PC_SCREEN": "text",
            "PC_SCREEN_DUMP": cls.dump,
        }

    @classmethod
    def write_root(cls, name, data):
        cls.write_file(os.path.join("WWW", name), data)

    def test_01_index_page(self):
        status, headers, body = self.get("/")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers["Content-Type"], "text/html")
        self.assertEqual(headers["Content-Length"], str(len(INDEX_PAGE)))
        self.assertEqual(headers["Connection"], "close")
        self.assertEqual(body, INDEX_PAGE)

    def test_02_head_has_the_length_and_no_body(self):
        raw = self.exchange(b"HEAD /INDEX.HTM HTTP/1.1\r\nHost: e2e.test\r\n\r\n")
        status, headers, body = split_response(raw)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers["Content-Length"], str(len(INDEX_PAGE)))
        self.assertEqual(body, b"")

    def test_03_missing_file_is_404(self):
        status, headers, body = self.get("/MISSING.HTM")
        self.assertEqual(status, "HTTP/1.1 404 NOT FOUND")
        self.assertEqual(headers["Content-Length"], "0")
        self.assertEqual(body, b"")

    def test_04_put_on_an_existing_file_is_501(self):
        raw = self.exchange(b"PUT /OTHER.HTM HTTP/1.1\r\nHost: e2e.test\r\n\r\n")
        status, _, body = split_response(raw)
        self.assertEqual(status, "HTTP/1.1 501 Not Implemented")
        self.assertEqual(body, b"<html>other</html>")

    def test_05_sub_directory_listing(self):
        status, headers, body = self.get("/SUB/")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers["Content-Type"], "text/html")
        self.assertIn(b'<a href="PAGE.HTM">PAGE.HTM</a>', body)
        self.assertNotIn(b"NOTES.TXT", body)
        self.assertTrue(os.path.exists(os.path.join(self.root, "SUB", "LISTDIR.HTM")))

    def test_06_root_without_an_index_page_is_listed(self):
        os.rename(os.path.join(self.root, "INDEX.HTM"), os.path.join(self.root, "INDEX.OLD"))
        try:
            status, _, body = self.get("/")
        finally:
            os.rename(os.path.join(self.root, "INDEX.OLD"), os.path.join(self.root, "INDEX.HTM"))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn(b"<title>Directory listing</title>", body)
        self.assertIn(b'<a href="OTHER.HTM">OTHER.HTM</a>', body)
        self.assertNotIn(b"INDEX.HTM", body)

    def test_07_requests_leaving_the_web_root_get_nothing(self):
        for request in (b"GET /../zarvo.cfg HTTP/1.1\r\nHost: e2e.test\r\n\r\n",
                        b"GET /SUB/PAGE.HTM HTTP/1.1\r\nReferer: /../x\r\n\r\n",
                        b"GET //etc/passwd HTTP/1.1\r\nHost: e2e.test\r\n\r\n",
                        b"GET /C:/zarvo.cfg HTTP/1.1\r\nHost: e2e.test\r\n\r\n",
                        b"GET / /etc/hostname HTTP/1.1\r\nHost: e2e.test\r\n\r\n"):
            with self.subTest(request=request):
                self.assertEqual(self.exchange(request), b"")

    def test_08_one_mebibyte_file_arrives_byte_for_byte(self):
        status, headers, body = self.get("/BIG.BIN")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers["Content-Length"], str(BIG_SIZE))
        self.assertEqual(len(body), BIG_SIZE)
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(self.big).digest())

    def test_09_keep_alive_in_lower_case_is_not_kept(self):
        status, _, body = self.get("/INDEX.HTM", "Connection: keep-alive\r\n")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(body, INDEX_PAGE)  # read to the end: the server closed it

    def test_10_keep_alive_is_kept_then_closed_after_15_seconds(self):
        request = b"GET /INDEX.HTM HTTP/1.1\r\nHost: e2e.test\r\nConnection: Keep-Alive\r\n\r\n"
        client = self.connect()
        client.sendall(request)
        status, _, body = self.read_one_response(client)
        answered = time.monotonic()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(body, INDEX_PAGE)

        time.sleep(1)
        client.sendall(request)
        status, _, body = self.read_one_response(client)
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", INDEX_PAGE))

        client.settimeout(IDLE_TIMEOUT_S + 10)
        self.assertEqual(client.recv(100), b"")
        kept = time.monotonic() - answered
        # Timed from the first idle pass after the first answer, not restarted by the second.
        self.assertGreater(kept, IDLE_TIMEOUT_S - 1)
        self.assertLess(kept, IDLE_TIMEOUT_S + 4)

    def test_11_log_holds_requests_with_credentials_redacted(self):
        status, _, _ = self.get("/OTHER.HTM", "Authorization: Basic c2VjcmV0OnB3\r\n")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        with open(os.path.join(self.folder, "zarvo.log"), "rb") as log:
            text = log.read()
        self.assertTrue(text.startswith(b"\xc4" * 70 + b"\r\n"), text[:80])
        self.assertIn(b" \r\nRequest received from browser:\r\n"
                      b"GET / HTTP/1.1\r\nHost: e2e.test\r\n\r\n\r\n"
                      b"Log message on screen of Zarvo web server:\r\n", text)
        self.assertIn(b"Authorization: [redacted]\r\n", text)
        self.assertNotIn(b"c2VjcmV0OnB3", text)
        screen_line = (b" 127.0.0.1 " + b"e2e.test".ljust(16) + b"%8d" % len(b"<html>other</html>")
                       + b" WWW\\OTHER.HTM\r\n")
        self.assertIn(screen_line, text)
        # A dropped request is logged without a screen line.
        self.assertIn(b"GET /../zarvo.cfg HTTP/1.1\r\nHost: e2e.test\r\n\r\n\r\n"
                      b"Log message on screen of Zarvo web server:\r\n \r\n", text)

    def test_12_a_pipe_is_not_found_and_the_server_goes_on(self):
        os.mkfifo(os.path.join(self.root, "PIPE.HTM"))
        try:
            status, headers, body = self.get("/PIPE.HTM")
        finally:
            os.remove(os.path.join(self.root, "PIPE.HTM"))
        self.assertEqual((status, headers["Content-Length"], body),
                         ("HTTP/1.1 404 NOT FOUND", "0", b""))
        status, _, body = self.get("/INDEX.HTM")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", INDEX_PAGE))

    def test_13_a_listing_page_link_leading_nowhere_creates_nothing(self):
        listed = os.path.join(self.root, "NOIDX")
        os.makedirs(listed)
        self.write_root(os.path.join("NOIDX", "X.HTM"), b"x")
        outside = os.path.join(self.folder, "outside")
        os.makedirs(outside, exist_ok=True)
        created = os.path.join(outside, "CREATED.HTM")
        os.symlink(created, os.path.join(listed, "LISTDIR.HTM"))
        try:
            status, _, body = self.get("/NOIDX/")
        finally:
            shutil.rmtree(listed)
        self.assertEqual((status, body), ("HTTP/1.1 404 NOT FOUND", b""))
        self.assertFalse(os.path.lexists(created))

    def test_14_a_cookie_cut_by_the_receive_never_reaches_the_log(self):
        # Longer than one receive, on a kept connection: the rest of the header arrives as the
        # next request text (which is dropped, for it holds no "HTTP").
        secret = b"SECRET-" + b"x" * 2000 + b"-SECRET"
        request = (b"GET /OTHER.HTM HTTP/1.1\r\nHost: e2e.test\r\nConnection: Keep-Alive\r\n"
                   b"Cookie: sid=" + secret + b"; other=SECRET2\r\nAccept: */*\r\n\r\n")
        client = self.connect()
        client.sendall(request)
        status, _, body = self.read_one_response(client)
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"<html>other</html>"))
        client.settimeout(EXCHANGE_LIMIT_S)
        self.assertEqual(client.recv(100), b"")  # the rest was dropped and the connection closed
        with open(os.path.join(self.folder, "zarvo.log"), "rb") as log:
            text = log.read()
        self.assertIn(b"Connection: Keep-Alive\r\nCookie: [redacted]\r\n", text)
        self.assertIn(b"Request received from browser:\r\n[redacted]\r\n", text)
        self.assertNotIn(b"SECRET", text)

    def test_20_esc_ends_it_and_leaves_the_screen(self):
        self.server.stdin.write(b"x\x1b")
        self.server.stdin.flush()
        self.server.wait(timeout=EXCHANGE_LIMIT_S)
        self.assertEqual(self.server.returncode, 0)
        output = self.output()
        self.assertIn(TERMINATED, output.splitlines())
        self.assertIn("WWW\\INDEX.HTM", output)

        with open(self.dump, encoding="utf-8") as dump:
            rows = dump.read().split("\n")
        self.assertGreaterEqual(len(rows), 25)
        self.assertEqual(
            rows[0], " IP:10.0.0.5  NETMASK: 255.0.0.0  GATEWAY: 10.0.0.1  Port:80".ljust(80))
        self.assertEqual(rows[1], "┌" + "─" * 28 + TITLE + "─" * 28 + "┐")
        self.assertEqual(rows[2], "│" + HEADINGS.ljust(78) + "│")
        self.assertEqual(rows[24], "  Press ESC to Quit ".ljust(80))
        self.assertTrue(any(row.startswith(TERMINATED) for row in rows), rows)


@needs_binary
class WebRootChanges(ServerTest):
    """A server of its own, so that the main one's screen keeps its rows."""

    @classmethod
    def prepare(cls):
        cls.root = os.path.join(cls.folder, "WWW")
        os.makedirs(cls.root)
        cls.write_file("zarvo.cfg", b"rootdir=WWW\r\n")
        cls.write_file(os.path.join("WWW", "OTHER.HTM"), b"<html>other</html>")

    def test_01_a_web_root_moved_or_switched_is_seen_at_once(self):
        # Long enough after the last change of the server's folder for what the web root names
        # to be kept; every change of it must be seen by the next request all the same.
        elsewhere = os.path.join(self.folder, "ELSEWHERE")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "OTHER.HTM"), "wb") as f:
            f.write(b"elsewhere")
        moved = os.path.join(self.folder, "www")
        other = ("HTTP/1.1 200 OK", b"<html>other</html>")
        for change, expected in ((lambda: os.rename(self.root, moved), other),  # another case
                                 (lambda: os.symlink("ELSEWHERE", self.root),
                                  ("HTTP/1.1 200 OK", b"elsewhere")),
                                 (lambda: (os.remove(self.root), os.rename(moved, self.root)),
                                  other)):
            time.sleep(0.2)
            self.get("/OTHER.HTM")
            change()
            status, _, body = self.get("/OTHER.HTM")
            self.assertEqual((status, body), expected)

    def test_02_a_page_changed_on_the_disk_is_served_changed_at_once(self):
        page = os.path.join(self.root, "PAGE.HTM")
        with open(page, "wb") as f:
            f.write(b"first")
        replacement = os.path.join(self.root, "NEXT.TMP")

        def replace(body):
            with open(replacement, "wb") as f:
                f.write(body)
            os.rename(replacement, page)

        # Each change comes after the page was answered twice, so that what was found is kept.
        for change, expected in ((lambda: None, ("HTTP/1.1 200 OK", b"first")),
                                 (lambda: replace(b"second, longer"),
                                  ("HTTP/1.1 200 OK", b"second, longer")),
                                 (lambda: os.remove(page), ("HTTP/1.1 404 NOT FOUND", None)),
                                 (lambda: replace(b"back"), ("HTTP/1.1 200 OK", b"back"))):
            self.get("/PAGE.HTM")
            self.get("/PAGE.HTM")
            change()
            status, _, body = self.get("/PAGE.HTM")
            self.assertEqual((status, body if expected[1] is not None else None), expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
