"""zarvo's CGI gateway end to end: the real binary on the real resident driver, over loopback.

The server runs in a temporary folder whose zarvo.cfg names a web root of its own (WWW), with
programs in the folder's cgi_bin and the three CGI variables defined at start. Tests run in
name order, and the last one ends the server with ESC.
"""

import os
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

from zarvo_e2e import EXCHANGE_LIMIT_S, ServerTest, needs_binary, split_response

SLOW_PROGRAM_S = 1.5
INDEX_PAGE = b"<html>the web root's index</html>"

# Shows what it was given: the three variables and its standard input.
SHOW_PROGRAM = """#!%s
import os, sys
data = sys.stdin.buffer.read()
values = [os.environ.get(name, "(undefined)")
          for name in ("QUERY_STRING", "REQUEST_METHOD", "CONTENT_LENGTH")]
sys.stdout.buffer.write(("Q=%%s|M=%%s|L=%%s|IN=" %% tuple(values)).encode("latin-1") + data)
""" % sys.executable
QUIET_PROGRAM = "#!%s\nimport sys\nsys.stdin.read()\n" % sys.executable
SLOW_PROGRAM = "#!%s\nimport time\ntime.sleep(%s)\nprint('slow done')\n" % (
    sys.executable, SLOW_PROGRAM_S)


@needs_binary
class ZarvoCgi(ServerTest):
    ENVIRONMENT = {"QUERY_STRING": "-", "REQUEST_METHOD": "-", "CONTENT_LENGTH": "-"}

    @classmethod
    def prepare(cls):
        cls.programs = os.path.join(cls.folder, "cgi_bin")
        cls.write_file("zarvo.cfg", b"rootdir=WWW\r\n")
        cls.write_file(os.path.join("WWW", "INDEX.HTM"), INDEX_PAGE)
        os.makedirs(os.path.join(cls.folder, "WWW", "ALPHA"))
        for name, text in (("FORM.EXE", SHOW_PROGRAM), ("QUIET.BAT", QUIET_PROGRAM),
                           ("SLOW.COM", SLOW_PROGRAM)):
            cls.write_file(os.path.join("cgi_bin", name), text.encode(), 0o755)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def fetch(self, path, headers=None):
        """GET through a real HTTP client: status code, headers and body."""
        request = urllib.request.Request(self.url(path), headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=EXCHANGE_LIMIT_S) as answer:
                return answer.status, answer.headers, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    def exchange_file(self, name):
        with open(os.path.join(self.programs, name), "rb") as data:
            return data.read()

    def test_01_query_runs_the_program_with_its_data(self):
        status, headers, body = self.fetch("/cgi_bin/form.exe?a=1&b=2")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html")
        self.assertEqual(body, b"Q=a=1&b=2|M=GET|L=7|IN=a=1&b=2")
        self.assertEqual(self.exchange_file("cgi_in.dat"), b"a=1&b=2")

    def post_to_form(self):
        return split_response(self.exchange(b"POST /cgi_bin/form HTTP/1.1\r\nHost: e2e.test\r\n"
                                            b"Content-Length: 10\r\n\r\n0123456789"))

    def test_02_post_hands_the_body_to_the_program(self):
        # Another client's query just before: the post's program sees none of it.
        self.fetch("/cgi_bin/form.exe?card=4111&name=alice")
        status, headers, body = self.post_to_form()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(body, b"Q=|M=POST|L=10|IN=0123456789")
        self.assertEqual(headers["Content-Length"], str(len(body)))

    def test_03_a_virtual_host_gets_the_page_the_program_wrote(self):
        status, _, body = self.fetch("/cgi_bin/form.exe?v=1&h=2", {"Host": "alpha.zarvo.test"})
        self.assertEqual((status, body), (200, b"Q=v=1&h=2|M=GET|L=7|IN=v=1&h=2"))

    def test_04_a_program_that_writes_nothing_is_404(self):
        status, headers, body = self.fetch("/cgi_bin/quiet.bat?a=1&b=2")
        self.assertEqual((status, headers["Content-Length"], body), (404, "0", b""))

    def test_05_a_single_parameter_is_no_cgi_request(self):
        status, _, _ = self.fetch("/cgi_bin/form.exe?only=1")
        self.assertEqual(status, 404)
        self.assertEqual(self.exchange_file("cgi_in.dat"), b"a=1&b=2")  # as test_04 left it

    def test_06_refused_program_paths_run_nothing(self):
        for path in (b"/cgi_bin/form.exe;x?a=1&b=2", b"/cgi_bin/form%20x?a=1&b=2",
                     b"/WWW/INDEX.HTM?a=1&b=2", b"/cgi_bin/form.exe|x"):
            with self.subTest(path=path):
                raw = self.exchange(b"POST " + path + b" HTTP/1.1\r\nHost: e2e.test\r\n\r\nx")
                status, _, body = split_response(raw)
                self.assertEqual((status, body), ("HTTP/1.1 404 NOT FOUND", b""))
        self.assertEqual(self.exchange_file("cgi_out.htm"), b"")
        # A refused query leaves nothing for the next program either.
        self.fetch("/cgi_bin/none.exe?card=4111&name=alice")
        self.assertEqual(self.post_to_form()[2], b"Q=|M=POST|L=10|IN=0123456789")

    def test_07_requests_wait_while_a_program_runs(self):
        answers = {}

        def slow():
            answers["slow"] = self.fetch("/cgi_bin/slow.com?a=1&b=2")

        started = time.monotonic()
        runner = threading.Thread(target=slow)
        runner.start()
        time.sleep(0.5)
        status, _, body = self.fetch("/")
        waited = time.monotonic() - started
        runner.join(EXCHANGE_LIMIT_S)
        self.assertEqual((status, body), (200, INDEX_PAGE))
        self.assertGreaterEqual(waited, SLOW_PROGRAM_S)
        self.assertEqual(answers["slow"][0], 200)
        self.assertEqual(answers["slow"][2].strip(), b"slow done")

    def test_08_an_empty_query_leaves_query_string_defined_and_empty(self):
        raw = self.exchange(b"GET /cgi_bin/form.exe? HTTP/1.1\r\nX-Note: a&b\r\n\r\n")
        self.assertEqual(split_response(raw)[2], b"Q=|M=GET|L=0|IN=")
        status, _, body = self.fetch("/cgi_bin/form.exe?c=3&d=4")
        self.assertEqual((status, body), (200, b"Q=c=3&d=4|M=GET|L=7|IN=c=3&d=4"))

    def test_20_esc_ends_it(self):
        self.end_with_esc()


if __name__ == "__main__":
    unittest.main(verbosity=2)
