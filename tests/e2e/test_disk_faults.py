"""zarvo end to end on bad days for its disk: a disk that fills up while the log is appended, a
listing page and a CGI exchange file are written and "zarvo.cfg" is rewritten; a read-only web
root and log folder; and the process killed at many points of the rewrite of "zarvo.cfg".

The full and read-only disks are small tmpfs mounts of the test's own (which needs root, as in
CI; without it those tests are skipped and say why). The server's screen goes to a file outside
them, since a screen that cannot be written ends the program. Every wait is bounded, every
server is killed with its test, and every mount is undone.
"""

import errno
import os
import random
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from zarvo_e2e import BINARY, EXCHANGE_LIMIT_S, STARTUP_LIMIT_S, DynamicDnsServices, check_page, \
    free_port, good_update, line_starting, loopback_environment, read_to_close, split_response, \
    write_host_file

BUILD_DIR = os.environ.get("ZARVO_BUILD_DIR", "")
REWRITE_HELPER = os.path.join(BUILD_DIR, "tests", "dyndns", "dyndns_rewrite_helper")
DISK_SIZE = 1024 * 1024
PAGE_BYTES = 4096
LOG_FAULT = "│ Could not write zarvo.log"
REWRITE_FAILED = "Could not rewrite zarvo.cfg"
REQUEST_HEADING = "Request received from browser:"
SCREEN_HEADING = "Log message on screen of Zarvo web server:"
INDEX_PAGE = b"<html>served all the same</html>"
STALE_PAGE = b"<html>the listing of an earlier run</html>"
# Enough names for a listing page of about 18 kB.
LISTED_NAMES = ["A_PAGE_WITH_A_RATHER_LONG_NAME_%03d.HTM" % i for i in range(180)]
# Shows the data it was given.
FORM_PROGRAM = "#!%s\nimport sys\nsys.stdout.write('IN=' + sys.stdin.read())\n" % sys.executable
CGI_ENVIRONMENT = {"QUERY_STRING": "-", "REQUEST_METHOD": "-", "CONTENT_LENGTH": "-"}


def read(path):
    with open(path, "rb") as data:
        return data.read()


class SmallDisk:
    """A tmpfs of `size` bytes mounted at `path` for one test, unmounted when it ends."""

    def __init__(self, test, path, size=DISK_SIZE):
        self.path = path
        self.filler = os.path.join(path, "FILLER.BIN")
        os.makedirs(path, exist_ok=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size,
                                  "tmpfs", path], capture_output=True, text=True)
        if mounted.returncode != 0:
            test.skipTest("a small disk (tmpfs) cannot be mounted here: %s"
                          % (mounted.stderr.strip() or "mount failed"))
        test.addCleanup(subprocess.run, ["umount", "-l", path], capture_output=True)

    def fill(self):
        """Fills the disk to the last byte."""
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            for chunk in (b"f" * 65536, b"f" * PAGE_BYTES, b"f"):
                while True:
                    try:
                        os.write(fd, chunk)
                    except OSError as error:
                        if error.errno != errno.ENOSPC:
                            raise
                        break
        finally:
            os.close(fd)

    def leave(self, free_bytes):
        """Gives back free_bytes of the filler (in whole pages, as the disk counts them)."""
        os.truncate(self.filler, max(0, os.path.getsize(self.filler) - free_bytes))

    def empty(self):
        os.remove(self.filler)

    def make_read_only(self):
        subprocess.run(["mount", "-o", "remount,ro", self.path], check=True)


class Zarvo:
    """The server running in `folder`, its screen as text in `screen_path`."""

    def __init__(self, test, folder, screen_path, environment=None, wait_for_listener=True):
        self.test = test
        self.port = free_port()
        settings = loopback_environment(self.port, "text")
        settings.update(environment or {})
        self.screen_path = screen_path
        self.screen_file = open(screen_path, "wb")
        test.addCleanup(self.screen_file.close)
        self.process = subprocess.Popen([BINARY], cwd=folder, env=settings, stdin=subprocess.PIPE,
                                        stdout=self.screen_file, stderr=subprocess.STDOUT)
        test.addCleanup(self.kill)
        if wait_for_listener:
            self.wait_for_listener()

    def wait_for_listener(self):
        deadline = time.monotonic() + STARTUP_LIMIT_S
        while True:
            if self.process.poll() is not None:
                self.test.fail("zarvo ended at start-up: " + self.screen())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.test.fail("zarvo does not listen: " + self.screen())
                time.sleep(0.05)
        # That probe connection ends at once; give the loop a moment to listen again.
        time.sleep(0.3)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        self.process.stdin.close()

    def screen(self):
        with open(self.screen_path, "rb") as text:
            return text.read().decode("utf-8", "replace")

    def wait_for_line(self, start, limit_s=40):
        line = line_starting(start, self.screen, self.process, limit_s, 0.05)
        if line is None:
            self.test.fail("no line %r in: %s" % (start, self.screen()))
        return line

    def exchange(self, request):
        with socket.create_connection(("127.0.0.1", self.port), timeout=EXCHANGE_LIMIT_S) as client:
            client.sendall(request)
            return read_to_close(client)

    def get(self, path):
        return split_response(self.exchange(
            ("GET %s HTTP/1.1\r\nHost: e2e.test\r\n\r\n" % path).encode("latin-1")))

    def post(self, path, data):
        return split_response(self.exchange(
            b"POST %s HTTP/1.1\r\nHost: e2e.test\r\nContent-Length: %d\r\n\r\n%s"
            % (path.encode(), len(data), data)))

    def end(self):
        self.process.stdin.write(b"\x1b")
        self.process.stdin.flush()
        self.process.wait(timeout=EXCHANGE_LIMIT_S)
        self.test.assertEqual(self.process.returncode, 0)


needs_binary = unittest.skipUnless(BINARY and os.path.exists(BINARY), "ZARVO_BINARY is not built")
needs_root = unittest.skipUnless(os.geteuid() == 0, "mounting a small disk needs root")


def needs_root_and_binary(test_class):
    return needs_root(needs_binary(test_class))


class DiskTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zarvo_disk_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.disk_path = os.path.join(self.folder, "disk")

    def assert_not_found(self, answer):
        status, headers, body = answer
        self.assertEqual((status, headers["Content-Length"], body),
                         ("HTTP/1.1 404 NOT FOUND", "0", b""))

    def assert_index_served(self, server):
        status, _, body = server.get("/INDEX.HTM")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", INDEX_PAGE))


@needs_root_and_binary
class FullDisk(DiskTest):
    def setUp(self):
        super().setUp()
        self.disk = SmallDisk(self, self.disk_path)
        self.root = os.path.join(self.disk_path, "WWW")
        write_host_file(os.path.join(self.disk_path, "zarvo.cfg"), b"rootdir=WWW\r\nlogfile=YES\r\n")
        write_host_file(os.path.join(self.root, "INDEX.HTM"), INDEX_PAGE)
        for name in LISTED_NAMES:
            write_host_file(os.path.join(self.root, "BIG", name), b"")
        write_host_file(os.path.join(self.disk_path, "cgi_bin", "FORM.EXE"), FORM_PROGRAM.encode(), 0o755)
        self.server = Zarvo(self, self.disk_path, os.path.join(self.folder, "screen.txt"),
                            CGI_ENVIRONMENT)

    def listed_page(self):
        status, headers, body = self.server.get("/BIG/")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers["Content-Length"], str(len(body)))
        self.assertTrue(body.endswith(b"<p></html>"), body[-100:])
        for name in LISTED_NAMES:
            self.assertIn(b'<a href="%s">' % name.encode(), body)
        self.assertEqual(read(os.path.join(self.root, "BIG", "LISTDIR.HTM")), body)
        return body

    def test_the_server_keeps_serving_and_writes_nothing_cut(self):
        server = self.server
        page = self.listed_page()
        self.assertGreater(len(page), 4 * PAGE_BYTES)
        self.assertEqual(server.post("/cgi_bin/form", b"first")[2], b"IN=first")

        # What the writes would free when they empty their files goes first: then nothing is left.
        for name in (os.path.join("WWW", "BIG", "LISTDIR.HTM"), os.path.join("cgi_bin", "cgi_in.dat"),
                     os.path.join("cgi_bin", "cgi_out.htm")):
            os.remove(os.path.join(self.disk_path, name))
        self.disk.fill()
        # The log is appended to until it can take no more: every page is served all the same.
        for _ in range(40):
            self.assert_index_served(server)
        with self.subTest("a listing with no room at all"):
            self.assert_not_found(server.get("/BIG/"))
        with self.subTest("a CGI request whose data cannot be written runs nothing"):
            self.assert_not_found(server.post("/cgi_bin/form", b"second"))
        with self.subTest("a listing cut at the free space"):
            self.disk.leave(2 * PAGE_BYTES)
            self.assert_not_found(server.get("/BIG/"))
            self.assert_not_found(server.get("/BIG/INDEX.HTM"))
        # Nothing cut stays behind to be fetched later.
        self.assertFalse(os.path.exists(os.path.join(self.root, "BIG", "LISTDIR.HTM")))
        self.assert_not_found(server.get("/BIG/LISTDIR.HTM"))
        self.assert_index_served(server)

        self.disk.empty()
        self.assertEqual(self.listed_page(), page)
        self.assertEqual(server.post("/cgi_bin/form", b"third")[2], b"IN=third")
        self.assert_index_served(server)
        server.end()

        # Said once, for the one time the log could not be written.
        self.assertEqual(server.screen().splitlines().count(LOG_FAULT), 1, server.screen())
        log = read(os.path.join(self.disk_path, "zarvo.log")).decode("latin-1")
        lines = log.split("\r\n")
        # Entries went missing while the disk was full ...
        self.assertLess(lines.count(REQUEST_HEADING), 40 + 11)
        # ... but none ran into another: each heading is a line of its own, after a blank line.
        for at, line in enumerate(lines):
            for heading in (REQUEST_HEADING, SCREEN_HEADING):
                if heading in line:
                    self.assertEqual(line, heading)
            if line == REQUEST_HEADING:
                self.assertEqual(lines[at - 1], " ")
        # What came once there was room is whole: the listing, the CGI request and the page.
        tail = log[log.rindex(" \r\n%s\r\nGET /BIG/ HTTP/1.1\r\n" % REQUEST_HEADING):]
        self.assertEqual(tail.split("\r\n").count(REQUEST_HEADING), 3, tail)
        self.assertEqual(tail.split("\r\n").count(SCREEN_HEADING), 3, tail)
        self.assertIn("\r\nPOST /cgi_bin/form HTTP/1.1\r\n", tail)
        self.assertTrue(tail.endswith("WWW\\INDEX.HTM\r\n"), tail)

    def test_a_listing_with_room_for_its_page_only_is_written_where_it_stands(self):
        self.listed_page()
        page = self.listed_page()  # now linking "LISTDIR.HTM" too, as every later one
        # No room for a second page beside the old one, but enough for one in the old one's place.
        self.disk.fill()
        self.disk.leave(len(page) // 2)
        self.assertEqual(self.listed_page(), page)
        folder = os.path.join(self.root, "BIG")
        self.assertEqual([name for name in os.listdir(folder) if name.startswith(".")], [])
        self.server.end()


@needs_root_and_binary
class ReadOnlyDisk(DiskTest):
    def test_a_read_only_web_root_and_log_folder(self):
        disk = SmallDisk(self, self.disk_path)
        root = os.path.join(self.disk_path, "WWW")
        write_host_file(os.path.join(self.disk_path, "zarvo.cfg"), b"rootdir=WWW\r\nlogfile=YES\r\n")
        write_host_file(os.path.join(root, "INDEX.HTM"), INDEX_PAGE)
        write_host_file(os.path.join(root, "SUB", "PAGE.HTM"), b"<html>a page</html>")
        write_host_file(os.path.join(root, "SUB", "LISTDIR.HTM"), STALE_PAGE)
        os.makedirs(os.path.join(root, "EMPTY"))
        disk.make_read_only()
        server = Zarvo(self, self.disk_path, os.path.join(self.folder, "screen.txt"))

        self.assert_index_served(server)
        for path in ("/SUB/", "/SUB", "/SUB/INDEX.HTM", "/EMPTY/", "/"):
            with self.subTest(path=path):
                if path == "/":
                    self.assert_index_served(server)
                else:
                    # Never the stale page of an earlier run as the listing.
                    self.assert_not_found(server.get(path))
        status, _, body = server.get("/SUB/PAGE.HTM")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"<html>a page</html>"))
        server.end()
        self.assertEqual(read(os.path.join(root, "SUB", "LISTDIR.HTM")), STALE_PAGE)
        self.assertFalse(os.path.exists(os.path.join(self.disk_path, "zarvo.log")))
        # The log that cannot be opened is said once, under the first request line.
        lines = server.screen().splitlines()
        self.assertEqual(lines.count(LOG_FAULT), 1, lines)
        self.assertIn("INDEX.HTM", lines[lines.index(LOG_FAULT) - 1])


OLD_ADDRESS = "1.2.3.4"
NEW_ADDRESS = "5.6.7.8"


def dyndns_configuration(address):
    return ("; dynamic DNS on\r\nrootdir=WWW\r\ndyndns=YES\r\nlogfile=YES\r\n"
            "mydomain=home.dyn.e2e.test\r\nuserpw=e2euser:Pa55-w0rd\r\ndynip=%s\r\n"
            % address).encode()


@needs_binary
class RewriteFaults(DiskTest):
    """The rewrite of zarvo.cfg by the dynamic-DNS client: the file is always the whole old one or
    the whole new one, with its access rights."""

    def start_services(self):
        services = DynamicDnsServices()
        self.addCleanup(services.stop)
        self.update_server = services.update_server
        services.check_server.reply = check_page(NEW_ADDRESS)
        services.update_server.reply = good_update(NEW_ADDRESS)
        return dict(services.environment(), NETKERN_ADDRESS="10.0.0.5")

    def prepare_site(self, folder):
        write_host_file(os.path.join(folder, "zarvo.cfg"), dyndns_configuration(OLD_ADDRESS), 0o600)
        write_host_file(os.path.join(folder, "WWW", "INDEX.HTM"), INDEX_PAGE)

    def assert_whole(self, folder, allowed):
        path = os.path.join(folder, "zarvo.cfg")
        text = read(path)
        self.assertIn(text, allowed)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        return text

    def serves_after_the_update(self, server):
        deadline = time.monotonic() + EXCHANGE_LIMIT_S
        while True:
            try:
                self.assert_index_served(server)
                return
            except (OSError, AssertionError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    @needs_root
    def test_a_full_disk_leaves_the_old_file_whole(self):
        disk = SmallDisk(self, self.disk_path)
        self.prepare_site(self.disk_path)
        environment = self.start_services()
        disk.fill()
        server = Zarvo(self, self.disk_path, os.path.join(self.folder, "screen.txt"),
                       environment, wait_for_listener=False)
        self.assertEqual(server.wait_for_line(REWRITE_FAILED), REWRITE_FAILED)
        self.serves_after_the_update(server)
        self.assert_whole(self.disk_path, [dyndns_configuration(OLD_ADDRESS)])
        self.assertFalse(os.path.exists(os.path.join(self.disk_path, "zarvo2.cfg")))
        # The update was sent; only its note in the file could not be kept.
        self.assertEqual(len(self.update_server.requests), 1)
        server.end()

    def test_the_rewrite_killed_at_many_points(self):
        if not os.path.exists(REWRITE_HELPER):
            self.skipTest("the rewrite helper is not built")
        old = dyndns_configuration(OLD_ADDRESS)
        new = dyndns_configuration(NEW_ADDRESS)
        site = os.path.join(self.folder, "site")
        write_host_file(os.path.join(site, "zarvo.cfg"), old, 0o600)
        seen = set()
        chooser = random.Random(12)
        for run in range(100):
            helper = subprocess.Popen([REWRITE_HELPER, NEW_ADDRESS, OLD_ADDRESS], cwd=site,
                                      stderr=subprocess.PIPE)
            try:
                self.assertEqual(helper.stderr.readline(), b"ready\n")
                time.sleep(chooser.uniform(0, 0.02))
            finally:
                helper.send_signal(signal.SIGKILL)
                helper.wait(timeout=10)
                helper.stderr.close()
            self.assertEqual(helper.returncode, -signal.SIGKILL, "run %d ended by itself" % run)
            seen.add(self.assert_whole(site, [old, new]))
        # The kills fell on both sides of the rewrites' one step.
        self.assertEqual(seen, {old, new})

    def test_the_server_killed_while_it_stores_the_new_address(self):
        environment = self.start_services()
        old = dyndns_configuration(OLD_ADDRESS)
        new = dyndns_configuration(NEW_ADDRESS)
        chooser = random.Random(34)
        for run in range(8):
            site = os.path.join(self.folder, "site%d" % run)
            self.prepare_site(site)
            updates = len(self.update_server.requests)
            server = Zarvo(self, site, os.path.join(self.folder, "screen%d.txt" % run),
                           environment, wait_for_listener=False)
            deadline = time.monotonic() + 40
            while len(self.update_server.requests) == updates:
                self.assertLess(time.monotonic(), deadline, server.screen())
                time.sleep(0.001)
            # From just after the update was asked for to well after its answer.
            time.sleep(chooser.uniform(0, 0.05))
            server.kill()
            self.assert_whole(site, [old, new])


if __name__ == "__main__":
    unittest.main(verbosity=2)
