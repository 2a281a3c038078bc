"""CGI programs that go wrong, end to end: one killed by a signal, one that never ends, one that
writes megabytes. The command interpreter's time limit is set short (PC_PROGRAM_TIME_LIMIT).

- Killed by a signal: what it wrote before is served with 200 (a failed program's page); one
  killed before it wrote anything gets 404.
- Never ends: at the time limit the program is killed with everything of its process group,
  the request is answered 404 (a page cut off at the limit is not served) and the server serves
  again; nothing of the program writes into the exchange file afterwards.
- Megabytes: the page is served whole, with its length, byte for byte.
"""

import os
import sys
import time
import unittest

from zarvo_e2e import ServerTest, needs_binary, split_response

TIME_LIMIT_S = 2
INDEX_PAGE = b"<html>cgi faults index</html>"
BIG_PAGE_SIZE = 3 * 1024 * 1024
BIG_PAGE = bytes(range(256)) * (BIG_PAGE_SIZE // 256)

PROGRAMS = {
    "CRASH.BAT": "#!/bin/sh\nprintf 'partial page'\nkill -SEGV $$\n",
    "CRASHSOON.BAT": "#!/bin/sh\nkill -KILL $$\n",
    # Writes, leaves a writer behind in the background, and sleeps for ever.
    "HANG.BAT": "#!/bin/sh\nprintf 'begun'\n(while :; do printf more; sleep 0.1; done) &\n"
                "echo $! >cgi_bin/writer.pid\nexec sleep 100000\n",
    "BIG.BAT": "#!%s\nimport sys\nsys.stdout.buffer.write(bytes(range(256)) * %d)\n" % (
        sys.executable, BIG_PAGE_SIZE // 256),
}


def process_gone(pid, limit_s=5):
    """Gone, or a zombie nobody has reaped yet, within limit_s."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


@needs_binary
class CgiFaults(ServerTest):
    ENVIRONMENT = {"PC_PROGRAM_TIME_LIMIT": str(TIME_LIMIT_S)}

    @classmethod
    def prepare(cls):
        cls.write_file("zarvo.cfg", b"rootdir=WWW\r\n")
        cls.write_file(os.path.join("WWW", "INDEX.HTM"), INDEX_PAGE)
        for name, text in PROGRAMS.items():
            cls.write_file(os.path.join("cgi_bin", name), text.encode(), 0o755)

    def run_program(self, name):
        raw = self.exchange(b"GET /cgi_bin/%s?a=1&b=2 HTTP/1.1\r\nHost: e2e.test\r\n\r\n" %
                            name.encode())
        return split_response(raw)

    def assert_still_serves(self):
        status, _, body = self.get("/INDEX.HTM")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", INDEX_PAGE))

    def test_a_program_killed_by_a_signal(self):
        for name, status, body in (("crash", "HTTP/1.1 200 OK", b"partial page"),
                                   ("crashsoon", "HTTP/1.1 404 NOT FOUND", b"")):
            with self.subTest(program=name):
                got_status, headers, got_body = self.run_program(name)
                self.assertEqual((got_status, got_body), (status, body))
                self.assertEqual(headers["Content-Length"], str(len(body)))
                self.assert_still_serves()

    def test_a_program_that_never_ends(self):
        started = time.monotonic()
        status, headers, body = self.run_program("hang")
        took = time.monotonic() - started
        self.assertEqual((status, headers["Content-Length"], body),
                         ("HTTP/1.1 404 NOT FOUND", "0", b""))
        self.assertGreaterEqual(took, TIME_LIMIT_S)
        self.assertLess(took, TIME_LIMIT_S + 5)
        self.assert_still_serves()
        with open(os.path.join(self.folder, "cgi_bin", "writer.pid")) as pid_file:
            self.assertTrue(process_gone(int(pid_file.read())))
        output = os.path.join(self.folder, "cgi_bin", "cgi_out.htm")
        size = os.path.getsize(output)
        time.sleep(0.5)
        self.assertEqual((size, os.path.getsize(output)), (0, 0))

    def test_a_program_that_writes_megabytes(self):
        status, headers, body = self.run_program("big")
        self.assertEqual((status, headers["Content-Length"]),
                         ("HTTP/1.1 200 OK", str(BIG_PAGE_SIZE)))
        self.assertEqual(len(body), BIG_PAGE_SIZE)
        self.assertTrue(body == BIG_PAGE, "the page arrived changed")
        self.assert_still_serves()


if __name__ == "__main__":
    unittest.main(verbosity=2)
