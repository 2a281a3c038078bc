"""What a Linux user meets around the programs: --help and --version, an argument zarvo does not
take, the line that says where zarvo answers, the host's reason when its port cannot be opened,
and `cmake --install` into a prefix that the installed example site is then served from.

Loopback only; every run is bounded in time and killed whatever happens.
"""

import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from zarvo_e2e import free_port, loopback_environment, read_to_close

SOURCE_DIR = os.environ.get("ZARVO_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("ZARVO_BUILD_DIR", "")
ZARVO = os.environ.get("ZARVO_BINARY") or os.path.join(BUILD_DIR, "server", "zarvo")
PING = os.environ.get("PING_BINARY") or os.path.join(BUILD_DIR, "ping", "ping")
RUN_LIMIT_S = 15
TERMINATED = "ZARVO WEB SERVER terminated"


def project_version():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as cache:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache.read(), re.M).group(1)


def get(port, path="/"):
    """One GET on loopback; the status line and the body."""
    deadline = time.monotonic() + RUN_LIMIT_S
    while True:
        try:
            client = socket.create_connection(("127.0.0.1", port), timeout=RUN_LIMIT_S)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    with client:
        client.sendall(("GET %s HTTP/1.1\r\nHost: e2e.test\r\n\r\n" % path).encode())
        answer = read_to_close(client)
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body


@unittest.skipUnless(os.path.exists(ZARVO) and os.path.exists(PING), "the binaries are not built")
class HostStartTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zarvo_start_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.site = os.path.join(self.folder, "site")
        shutil.copytree(os.path.join(SOURCE_DIR, "example"), self.site)

    def start(self, arguments=(), environment=None, binary=ZARVO, site=None, **popen):
        """zarvo in the site on a free loopback port, its keyboard a pipe; returns it and the
        port."""
        port = free_port()
        process = subprocess.Popen(
            [binary, *arguments], cwd=site or self.site,
            env=environment or loopback_environment(port, "text"), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=popen.pop("stderr", subprocess.PIPE), **popen)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process, port

    def end(self, process):
        """ESC; exit code, standard output and standard error as text."""
        stdout, stderr = process.communicate(b"\x1b", timeout=RUN_LIMIT_S)
        return (process.returncode, stdout.decode("utf-8", "replace"),
                (stderr or b"").decode("utf-8", "replace"))

    def test_help_and_version_answer_without_starting(self):
        version = project_version()
        cases = [
            (ZARVO, "--help", ["Usage: zarvo", "--check", "zarvo.cfg", "rootdir=WWW",
                               "NETKERN_LISTEN=", "NETKERN_LISTEN_PORTS=", "PC_SCREEN=",
                               "QUERY_STRING", "http://127.0.0.1:8080/", "docs/"]),
            (ZARVO, "-h", ["Usage: zarvo"]),
            (ZARVO, "--version", ["zarvo %s\n" % version]),
            (PING, "--help", ["Usage: ping", "host", "-dns=", "ESC", "docs/settings.md"]),
            (PING, "--version", ["ping (zarvo) %s\n" % version]),
        ]
        for binary, argument, expected in cases:
            with self.subTest(binary=os.path.basename(binary), argument=argument):
                # An empty folder and no keyboard: booting would fail or wait for a key.
                empty = tempfile.mkdtemp(dir=self.folder)
                done = subprocess.run([binary, argument], cwd=empty, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=RUN_LIMIT_S)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr, b"")
                shown = done.stdout.decode()
                for text in expected:
                    self.assertIn(text, shown)
                if argument == "--version":
                    self.assertEqual(shown, expected[0])
                self.assertEqual(os.listdir(empty), [])

    def test_an_argument_is_named_and_the_site_served_as_before(self):
        process, port = self.start(["/some/dir", "\x1b[2J"])
        status, body = get(port, "/")
        code, stdout, stderr = self.end(process)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        with open(os.path.join(self.site, "WWW", "INDEX.HTM"), "rb") as page:
            self.assertEqual(body, page.read())
        self.assertEqual(code, 0)
        self.assertIn(TERMINATED, stdout.splitlines())
        lines = stderr.splitlines()
        self.assertEqual(lines[0], 'zarvo: takes no arguments and serves the folder it starts '
                         'in; ignoring "/some/dir" "\\x1B[2J" (zarvo --help)')
        self.assertNotIn("\x1b", stderr)

    def test_text_mode_begins_with_the_url_it_answers_at(self):
        port = free_port()
        process, _ = self.start(environment=loopback_environment(port, "text"),
                                stderr=subprocess.STDOUT)
        url = "http://127.0.0.1:%d/" % port
        status, _ = get(port, "/")
        code, output, _ = self.end(process)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(code, 0)
        lines = output.splitlines()
        self.assertEqual(lines[0], 'zarvo: serving "%s" at %s' % (os.path.realpath(self.site),
                                                                   url))
        self.assertEqual(lines[-1], TERMINATED)
        # The system's own lines are as they were: the one line of the request among them.
        self.assertEqual(sum(1 for line in lines if "WWW\\INDEX.HTM" in line), 1)

    def assert_listen_refused(self, reason, hint, **popen):
        port = self.port
        process, _ = self.start(environment=loopback_environment(port, "text"), **popen)
        stdout, stderr = [part.decode() for part in process.communicate(timeout=RUN_LIMIT_S)]
        code = process.returncode
        self.assertEqual(code, 1, stderr)
        # The system's own message stays; the host's reason follows it on standard error.
        self.assertIn("TCP_ERROR: TCP_NotAttached", stdout.splitlines())
        self.assertIn(TERMINATED, stdout.splitlines())
        lines = stderr.splitlines()
        self.assertEqual(len(lines), 2, stderr)
        self.assertTrue(lines[0].startswith("zarvo: serving "), lines)
        self.assertTrue(lines[1].startswith(
            "NETKERN: cannot listen on 127.0.0.1 port %d: %s (" % (port, reason)), lines[1])
        self.assertIn(hint, lines[1])

    def test_a_port_in_use_names_address_port_and_reason(self):
        self.port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
            blocker.bind(("127.0.0.1", self.port))
            blocker.listen(1)
            self.assert_listen_refused("Address already in use", "NETKERN_LISTEN_PORTS")

    def test_a_privileged_port_as_a_user_without_the_privilege(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the server as nobody")
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as setting:
            if int(setting.read()) <= 80:
                self.skipTest("every user may open port 80 on this host")
        nobody = pwd.getpwnam("nobody")
        if not all(os.access(path, os.X_OK) for path in _folders_of(ZARVO)):
            self.skipTest("the binary's folders are closed to nobody")
        os.chmod(self.folder, 0o755)
        for root, folders, files in os.walk(self.site):
            for name in folders + files:
                os.chown(os.path.join(root, name), nobody.pw_uid, nobody.pw_gid)
        os.chown(self.site, nobody.pw_uid, nobody.pw_gid)
        self.port = 80
        self.assert_listen_refused("Permission denied", "docs/service.md", user=nobody.pw_uid,
                                   group=nobody.pw_gid, extra_groups=[])

    def test_install_into_a_prefix_and_serve_the_installed_example(self):
        prefix = os.path.join(self.folder, "prefix")
        done = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                              capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in ("bin/zarvo", "bin/ping"):
            self.assertTrue(os.access(os.path.join(prefix, name), os.X_OK), name)
        for name in ("share/doc/zarvo/README.md", "share/doc/zarvo/docs/service.md",
                     "share/doc/zarvo/docs/settings.md", "share/doc/zarvo/server/README.md",
                     "share/zarvo/example/zarvo.cfg", "share/zarvo/example/WWW/INDEX.HTM"):
            self.assertTrue(os.path.isfile(os.path.join(prefix, name)), name)

        # The unit is the one docs/service.md shows, naming the binary under this prefix.
        with open(os.path.join(prefix, "lib/systemd/system/zarvo.service")) as unit:
            installed = unit.read()
        self.assertIn("\nExecStart=%s/bin/zarvo\n" % prefix, installed)
        with open(os.path.join(SOURCE_DIR, "docs", "service.md")) as doc:
            documented = re.search(r"\n    \[Unit\]\n.*?WantedBy=multi-user.target\n",
                                   doc.read(), re.S).group(0)
        documented = "\n".join(line[4:] for line in documented.strip("\n").split("\n"))
        self.assertIn(documented.replace("/usr/local/bin/zarvo", prefix + "/bin/zarvo"),
                      installed)

        # The installed example, copied where the server may write, served by the installed
        # binary: a page, a listing and the CGI form (its program kept executable).
        site = os.path.join(self.folder, "installed-site")
        shutil.copytree(os.path.join(prefix, "share/zarvo/example"), site)
        port = free_port()
        environment = loopback_environment(port, "text")
        environment.update({"QUERY_STRING": "-", "REQUEST_METHOD": "-", "CONTENT_LENGTH": "-"})
        process, _ = self.start(environment=environment, binary=os.path.join(prefix, "bin/zarvo"),
                                site=site)
        page = get(port, "/")
        listing = get(port, "/DOCS")
        form = get(port, "/cgi_bin/form.bat?name=Ada&colour=red")
        code, stdout, _ = self.end(process)
        self.assertEqual(code, 0, stdout)
        with open(os.path.join(SOURCE_DIR, "example", "WWW", "INDEX.HTM"), "rb") as source:
            self.assertEqual(page, ("HTTP/1.1 200 OK", source.read()))
        self.assertEqual(listing[0], "HTTP/1.1 200 OK")
        self.assertIn(b"GUIDE.HTM", listing[1])
        self.assertEqual(form[0], "HTTP/1.1 200 OK")
        self.assertIn(b"Ada", form[1])


def _folders_of(path):
    folder = os.path.dirname(os.path.realpath(path))
    folders = []
    while folder != "/":
        folders.append(folder)
        folder = os.path.dirname(folder)
    return folders


if __name__ == "__main__":
    unittest.main()
