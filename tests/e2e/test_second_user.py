"""zarvo's files against a second local user: the rewrite of "zarvo.cfg" watched by another user
who opens the new file the moment it appears, and the rights of the files that hold clients'
data (the log and the CGI exchange files) when the server creates them under umask 022.

The second user is `nobody`, so these tests need root (as in CI); without it they are skipped
and say why. Every wait is bounded and every process is killed with its test.
"""

import os
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from zarvo_e2e import BINARY, EXCHANGE_LIMIT_S, STARTUP_LIMIT_S, free_port, \
    loopback_environment, read_to_close, split_response, write_host_file

BUILD_DIR = os.environ.get("ZARVO_BUILD_DIR", "")
REWRITE_HELPER = os.path.join(BUILD_DIR, "tests", "dyndns", "dyndns_rewrite_helper")
REWRITE_WATCHER = os.path.join(BUILD_DIR, "tests", "dyndns", "dyndns_rewrite_watcher")
SECOND_USER = "nobody"
REWRITES = 200
PASSWORD = "S3cr3t-pw"
CONFIGURATION = ("mydomain=probe.example\r\nuserpw=probeuser:%s\r\ndynip=192.0.2.1\r\n"
                 % PASSWORD).encode()
INDEX_PAGE = b"<html>index</html>"
# Shows the data it was given.
FORM_PROGRAM = "#!%s\nimport sys\nsys.stdout.write('IN=' + sys.stdin.read())\n" % sys.executable
OWNER_ONLY = 0o600
HOST_DEFAULT = 0o644  # 0666 under umask 022


def second_user_ids():
    entry = pwd.getpwnam(SECOND_USER)
    return entry.pw_uid, entry.pw_gid


def rights(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


needs_root = unittest.skipUnless(os.geteuid() == 0,
                                 "running a second user (%s) needs root" % SECOND_USER)


@needs_root
class RewriteWatcher(unittest.TestCase):
    def setUp(self):
        for program in (REWRITE_HELPER, REWRITE_WATCHER):
            if not os.path.exists(program):
                self.skipTest("%s is not built" % os.path.basename(program))
        self.folder = tempfile.mkdtemp(prefix="zarvo_second_user_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        # The second user may look into the folder, as into any folder of a shared machine.
        os.chmod(self.folder, 0o755)
        self.site = os.path.join(self.folder, "site")
        os.mkdir(self.site, 0o755)
        write_host_file(os.path.join(self.site, "zarvo.cfg"), CONFIGURATION, OWNER_ONLY)
        self.watcher_program = os.path.join(self.folder, "watcher")
        shutil.copy(REWRITE_WATCHER, self.watcher_program)
        os.chmod(self.watcher_program, 0o755)

    def start_watcher(self):
        uid, gid = second_user_ids()
        watcher = subprocess.Popen([self.watcher_program, self.site, "zarvo2.cfg", PASSWORD],
                                   user=uid, group=gid, extra_groups=[], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(watcher.kill)
        self.assertEqual(watcher.stderr.readline(), b"ready\n")
        return watcher

    def test_the_new_file_is_never_opened_by_another_user(self):
        watcher = self.start_watcher()
        helper = subprocess.run([REWRITE_HELPER, "192.0.2.2", "192.0.2.3", str(REWRITES)],
                                cwd=self.site, umask=0o022, capture_output=True, timeout=120)
        self.assertEqual(helper.returncode, 0, helper.stderr)
        output, _ = watcher.communicate(input=b"", timeout=EXCHANGE_LIMIT_S)
        figures = dict(item.split("=") for item in output.decode().split())
        sys.stderr.write("%d rewrites watched by %s: %s\n" % (REWRITES, SECOND_USER,
                                                              output.decode().strip()))
        # It saw every new file appear, so it had its chance each time.
        self.assertEqual(int(figures["appeared"]), REWRITES)
        self.assertEqual((figures["opened"], figures["bytes"], figures["secret"]), ("0", "0", "0"))
        final = os.path.join(self.site, "zarvo.cfg")
        self.assertEqual(rights(final), OWNER_ONLY)
        with open(final, "rb") as settings:
            self.assertIn(PASSWORD.encode(), settings.read())


class Zarvo:
    """The server running in `folder` under umask 022, its screen as text in `screen_path`."""

    def __init__(self, test, folder, screen_path):
        self.port = free_port()
        settings = loopback_environment(self.port, "text")
        settings.update({"QUERY_STRING": "-", "REQUEST_METHOD": "-", "CONTENT_LENGTH": "-"})
        self.screen_file = open(screen_path, "wb")
        test.addCleanup(self.screen_file.close)
        self.process = subprocess.Popen([BINARY], cwd=folder, env=settings, umask=0o022,
                                        stdin=subprocess.PIPE, stdout=self.screen_file,
                                        stderr=subprocess.STDOUT)
        test.addCleanup(self.process.stdin.close)
        test.addCleanup(self.process.kill)
        deadline = time.monotonic() + STARTUP_LIMIT_S
        while True:
            test.assertIsNone(self.process.poll(), "zarvo ended at start-up")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                test.assertLess(time.monotonic(), deadline, "zarvo does not listen")
                time.sleep(0.05)

    def exchange(self, request):
        with socket.create_connection(("127.0.0.1", self.port), timeout=EXCHANGE_LIMIT_S) as client:
            client.sendall(request)
            return split_response(read_to_close(client))

    def end(self):
        self.process.stdin.write(b"\x1b")
        self.process.stdin.flush()
        self.process.wait(timeout=EXCHANGE_LIMIT_S)


@needs_root
@unittest.skipUnless(BINARY and os.path.exists(BINARY), "ZARVO_BINARY is not built")
class ClientDataFiles(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zarvo_client_data_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        os.chmod(self.folder, 0o755)
        self.site = os.path.join(self.folder, "site")
        # The working directory is the web root, so the page served is the one the program wrote.
        write_host_file(os.path.join(self.site, "zarvo.cfg"), b"logfile=YES\r\n")
        write_host_file(os.path.join(self.site, "INDEX.HTM"), INDEX_PAGE)
        write_host_file(os.path.join(self.site, "LISTED", "A.HTM"), b"a")
        write_host_file(os.path.join(self.site, "cgi_bin", "FORM.EXE"), FORM_PROGRAM.encode(),
                        0o755)

    def serve_a_form_and_a_listing(self):
        server = Zarvo(self, self.site, os.path.join(self.folder, "screen.txt"))
        status, _, body = server.exchange(b"GET /cgi_bin/FORM.EXE?card=4111&name=alice HTTP/1.1\r\n"
                                          b"Host: x\r\n\r\n")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"IN=card=4111&name=alice"))
        status, _, _ = server.exchange(b"GET /LISTED/ HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        server.end()

    def test_new_files_holding_clients_data_are_owner_only(self):
        self.serve_a_form_and_a_listing()
        # The listing page is served content, as readable as the pages beside it.
        expected = {"zarvo.log": OWNER_ONLY, os.path.join("cgi_bin", "cgi_in.dat"): OWNER_ONLY,
                    os.path.join("cgi_bin", "cgi_out.htm"): OWNER_ONLY,
                    os.path.join("LISTED", "LISTDIR.HTM"): HOST_DEFAULT}
        found = {name: rights(os.path.join(self.site, name)) for name in expected}
        self.assertEqual({name: oct(mode) for name, mode in found.items()},
                         {name: oct(mode) for name, mode in expected.items()})
        # So the second user cannot read them.
        uid, gid = second_user_ids()
        read_each = 'for name; do cat "$name" >/dev/null 2>&1 && echo "read $name"; done; exit 0'
        reader = subprocess.run(
            ["/bin/sh", "-c", read_each, "reader", "zarvo.log", "cgi_bin/cgi_in.dat",
             "cgi_bin/cgi_out.htm"],
            cwd=self.site, user=uid, group=gid, extra_groups=[], capture_output=True, text=True,
            timeout=EXCHANGE_LIMIT_S)
        self.assertEqual((reader.returncode, reader.stdout), (0, ""), reader.stderr)

    def test_existing_files_keep_the_rights_their_owner_gave_them(self):
        shared = {"zarvo.log": 0o644, os.path.join("cgi_bin", "cgi_in.dat"): 0o640,
                  os.path.join("cgi_bin", "cgi_out.htm"): 0o664}
        for name, mode in shared.items():
            write_host_file(os.path.join(self.site, name), b"", mode)
        self.serve_a_form_and_a_listing()
        found = {name: rights(os.path.join(self.site, name)) for name in shared}
        self.assertEqual({name: oct(mode) for name, mode in found.items()},
                         {name: oct(mode) for name, mode in shared.items()})


if __name__ == "__main__":
    unittest.main(verbosity=2)
