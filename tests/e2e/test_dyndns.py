"""zarvo's dynamic-DNS client end to end: the real binary on the real resident driver, with a
name server, an address-check web server and an update web server of the test's own on loopback.

The driver's name server is 127.0.0.1 (NETKERN_DNS) and its remote ports 53 and 80 go to the
test's UDP and TCP ports (NETKERN_REMOTE_PORTS). The name server gives the check host
127.0.0.2 and the update host 127.0.0.3, where the two web servers listen on one port. Each test
starts zarvo in a folder of its own with dyndns=YES, waits for the built-in update of its first
pass, checks zarvo.cfg, the screen and what the web servers received, and ends zarvo with ESC.
Every wait is bounded and the servers stop with the test.
"""

import base64
import os
import select
import shutil
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("ZARVO_BINARY", "")
STARTUP_LIMIT_S = 15
UPDATE_LIMIT_S = 40
EXCHANGE_LIMIT_S = 20
REPLY_TIMEOUT_S = 15

CHECK_HOST = "check.e2e.test"
UPDATE_HOST = "update.e2e.test"
SERVICE_DOMAIN = "dyn.e2e.test"
CHECK_ADDRESS = "127.0.0.2"
UPDATE_ADDRESS = "127.0.0.3"
MYDOMAIN = "home.dyn.e2e.test"
USERPW = "e2euser:Pa55-w0rd"
CREDENTIAL = base64.b64encode(USERPW.encode()).decode()
INDEX_PAGE = b"<html>served</html>"
TERMINATED = "ZARVO WEB SERVER terminated"


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def check_page(address):
    return ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head><title>Current IP "
            "Check</title></head><body>Current IP Address: %s</body></html>\r\n" % address).encode()


class NameServer(threading.Thread):
    """Answers A queries for the two hosts; other names get no answer records."""

    def __init__(self, port, addresses):
        super().__init__(daemon=True)
        self.addresses = addresses
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", port))
        self.queries = []  # (identifier, name)
        self.running = True

    def run(self):
        while self.running:
            ready, _, _ = select.select([self.socket], [], [], 0.1)
            if not ready:
                continue
            query, peer = self.socket.recvfrom(4096)
            if len(query) < 12:
                continue
            labels, at = [], 12
            while at < len(query) and query[at] != 0:
                labels.append(query[at + 1:at + 1 + query[at]].decode("latin-1"))
                at += 1 + query[at]
            name = ".".join(labels)
            question = query[12:at + 5]
            self.queries.append((query[:2], name))
            address = self.addresses.get(name)
            answers = b""
            if address:
                answers = (b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4)
                           + socket.inet_aton(address))
            header = query[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 1 if address else 0, 0, 0)
            self.socket.sendto(header + question + answers, peer)

    def stop(self):
        self.running = False
        self.join(timeout=5)
        self.socket.close()


class WebServer(threading.Thread):
    """Takes one request per connection; answers with `reply` and closes, or, with reply None,
    keeps the connection open without answering until it stops."""

    def __init__(self, address, port):
        super().__init__(daemon=True)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(4)
        self.reply = b""
        self.requests = []
        self.held = []
        self.running = True

    def run(self):
        while self.running:
            ready, _, _ = select.select([self.listener], [], [], 0.1)
            if not ready:
                continue
            client, _ = self.listener.accept()
            client.settimeout(EXCHANGE_LIMIT_S)
            request = b""
            try:
                while b"\r\n\r\n" not in request:
                    chunk = client.recv(4096)
                    if not chunk:
                        break
                    request += chunk
            except OSError:
                pass
            self.requests.append(request)
            if self.reply is None:
                self.held.append(client)
                continue
            try:
                client.sendall(self.reply)
            except OSError:
                pass
            client.close()

    def stop(self):
        self.running = False
        self.join(timeout=5)
        for client in self.held:
            client.close()
        self.listener.close()


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "ZARVO_BINARY is not built")
class DynamicDns(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zarvo_dyndns_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        os.makedirs(os.path.join(self.folder, "WWW"))
        with open(os.path.join(self.folder, "WWW", "INDEX.HTM"), "wb") as page:
            page.write(INDEX_PAGE)

        dns_port = free_port(socket.SOCK_DGRAM)
        web_port = free_port(socket.SOCK_STREAM)
        self.name_server = NameServer(dns_port, {CHECK_HOST: CHECK_ADDRESS,
                                                 UPDATE_HOST: UPDATE_ADDRESS})
        self.check_server = WebServer(CHECK_ADDRESS, web_port)
        self.update_server = WebServer(UPDATE_ADDRESS, web_port)
        for server in (self.name_server, self.check_server, self.update_server):
            server.start()
            self.addCleanup(server.stop)

        self.port = free_port(socket.SOCK_STREAM)
        self.dump = os.path.join(self.folder, "screen.txt")
        self.environment = dict(os.environ)
        self.environment.update({
            "NETKERN_LISTEN": "127.0.0.1",
            "NETKERN_LISTEN_PORTS": "80=%d" % self.port,
            "NETKERN_ADDRESS": "10.0.0.5",
            "NETKERN_DNS": "127.0.0.1",
            "NETKERN_REMOTE_PORTS": "53=%d,80=%d" % (dns_port, web_port),
            "ZARVO_CHECK_HOST": CHECK_HOST,
            "ZARVO_UPDATE_HOST": UPDATE_HOST,
            "ZARVO_SERVICE_DOMAIN": SERVICE_DOMAIN,
            "PC_SCREEN": "text",
            "PC_SCREEN_DUMP": self.dump,
        })
        self.server = None

    def write_config(self, dynip):
        path = self.config_path()
        with open(path, "wb") as cfg:
            cfg.write(("; dynamic DNS on\r\nrootdir=WWW\r\ndyndns=YES\r\nlogfile=YES\r\n"
                       "mydomain=%s\r\nuserpw=%s\r\ndynip=%s\r\n" % (MYDOMAIN, USERPW, dynip))
                      .encode())
        os.chmod(path, 0o600)

    def config_path(self):
        return os.path.join(self.folder, "zarvo.cfg")

    def config(self):
        with open(self.config_path(), "rb") as cfg:
            return cfg.read().decode("latin-1")

    def start(self):
        self.stdout_path = os.path.join(self.folder, "stdout.txt")
        stdout_file = open(self.stdout_path, "wb")
        self.addCleanup(stdout_file.close)
        self.server = subprocess.Popen(
            [BINARY], cwd=self.folder, env=self.environment, stdin=subprocess.PIPE,
            stdout=stdout_file, stderr=subprocess.STDOUT)
        self.addCleanup(self.kill)

    def kill(self):
        if self.server.poll() is None:
            self.server.kill()
            self.server.wait(timeout=10)
        self.server.stdin.close()

    def output(self):
        with open(self.stdout_path, "rb") as text:
            return text.read().decode("utf-8", "replace")

    def wait_for_line(self, start, limit_s=UPDATE_LIMIT_S):
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            for line in self.output().splitlines():
                if line.startswith(start):
                    return line
            if self.server.poll() is not None:
                break
            time.sleep(0.1)
        self.fail("no line %r in: %s" % (start, self.output()))

    def assert_serves(self):
        """The listeners are back: a page is answered (the rebuild follows the update at once)."""
        deadline = time.monotonic() + EXCHANGE_LIMIT_S
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as client:
                    client.sendall(b"GET /INDEX.HTM HTTP/1.1\r\nHost: e2e.test\r\n\r\n")
                    received = b""
                    while True:
                        chunk = client.recv(65536)
                        if not chunk:
                            break
                        received += chunk
                if received:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.fail("no page after the update: " + self.output())
            time.sleep(0.2)
        self.assertTrue(received.startswith(b"HTTP/1.1 200 OK\r\n"), received[:100])
        self.assertTrue(received.endswith(INDEX_PAGE))

    def end(self):
        """ESC; returns the screen rows left behind."""
        self.server.stdin.write(b"\x1b")
        self.server.stdin.flush()
        self.server.wait(timeout=EXCHANGE_LIMIT_S)
        self.assertEqual(self.server.returncode, 0)
        self.assertIn(TERMINATED, self.output().splitlines())
        with open(self.dump, encoding="utf-8") as dump:
            return dump.read().split("\n")

    def assert_credential_kept_secret(self, rows):
        with open(os.path.join(self.folder, "zarvo.log"), "rb") as log:
            logged = log.read().decode("latin-1")
        for shown in (self.output(), "\n".join(rows), logged):
            self.assertNotIn(USERPW, shown)
            self.assertNotIn(CREDENTIAL, shown)
        self.assertEqual(stat.S_IMODE(os.stat(self.config_path()).st_mode), 0o600)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "zarvo2.cfg")))

    def test_a_changed_address_is_registered_and_stored(self):
        self.write_config("1.2.3.4")
        self.check_server.reply = check_page("5.6.7.8")
        self.update_server.reply = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\ngood 5.6.7.8"
        self.start()

        self.assertEqual(self.wait_for_line("Dynamic IP retrieved:"),
                         "Dynamic IP retrieved:5.6.7.8")
        self.assert_serves()
        self.assertEqual(self.config(),
                         "; dynamic DNS on\r\nrootdir=WWW\r\ndyndns=YES\r\nlogfile=YES\r\n"
                         "mydomain=%s\r\nuserpw=%s\r\ndynip=5.6.7.8\r\n" % (MYDOMAIN, USERPW))
        self.assertEqual(self.check_server.requests,
                         [b"GET http://%s/ HTTP/1.0\r\n\r\n" % CHECK_HOST.encode()])
        self.assertEqual(self.update_server.requests, [(
            "GET /nic/update?system=dyndns&hostname=%s&myip=5.6.7.8&wildcard=ON&mx=NOCHG"
            "&backmx=NOCHG&offline=NO HTTP/1.0\r\nHost: %s\r\nAuthorization: Basic %s\r\n"
            "User-Agent: Zarvo 1.0\r\n\r\n" % (MYDOMAIN, UPDATE_HOST, CREDENTIAL)).encode()])
        names = [name for _, name in self.name_server.queries]
        self.assertEqual(names, [CHECK_HOST, UPDATE_HOST])
        identifiers = [identifier for identifier, _ in self.name_server.queries]
        self.assertNotEqual(identifiers[0], identifiers[1])

        output = self.output().splitlines()
        for line in ("The IP-Address of checkip is: " + CHECK_ADDRESS,
                     "Connecting to server checkip",
                     "New IP address retrieved: 5.6.7.8",
                     "The IP-Address of members is: " + UPDATE_ADDRESS,
                     "Connecting to server members"):
            self.assertIn(line, output)
        rows = self.end()
        self.assertEqual(rows[24], ("  Press ESC to Quit  │ %s = 5.6.7.8" % MYDOMAIN).ljust(80))
        self.assert_credential_kept_secret(rows)

    def test_an_unchanged_address_sends_no_update(self):
        self.write_config("5.6.7.8")
        self.check_server.reply = check_page("5.6.7.8")
        self.start()

        self.assertEqual(self.wait_for_line("Dynamic IP retrieved:"),
                         "Dynamic IP retrieved:5.6.7.8")
        self.assert_serves()
        self.assertEqual(len(self.check_server.requests), 1)
        self.assertEqual(self.update_server.requests, [])
        self.assertEqual([name for _, name in self.name_server.queries], [CHECK_HOST])
        self.assertTrue(self.config().endswith("\r\ndynip=5.6.7.8\r\n"))
        self.assert_credential_kept_secret(self.end())

    def test_a_refused_update_empties_dynip(self):
        self.write_config("1.2.3.4")
        self.check_server.reply = check_page("5.6.7.8")
        self.update_server.reply = b"HTTP/1.1 200 OK\r\n\r\nbadauth"
        self.start()

        self.assertEqual(self.wait_for_line("Dynamic IP retrieved:"), "Dynamic IP retrieved:")
        self.assert_serves()
        self.assertIn("Server members sent : HTTP/1.1 200 OK", self.output())
        self.assertTrue(self.config().endswith("\r\nuserpw=%s\r\ndynip=\r\n" % USERPW))
        rows = self.end()
        self.assertEqual(rows[24], ("  Press ESC to Quit  │ %s = " % MYDOMAIN).ljust(80))
        self.assert_credential_kept_secret(rows)

    def test_a_service_that_quotes_the_credential_shows_none_of_it(self):
        self.write_config("1.2.3.4")
        self.check_server.reply = check_page("5.6.7.8")
        password = USERPW.split(":", 1)[1]
        self.update_server.reply = (
            "HTTP/1.1 200 OK\r\n\r\nbadauth: wrong password %s for %s\r\nAuthorization: Basic %s"
            % (password, USERPW.replace(":", "%3A"), CREDENTIAL[:13])).encode()
        self.start()

        self.assertEqual(self.wait_for_line("Dynamic IP retrieved:"), "Dynamic IP retrieved:")
        self.assertIn("badauth: wrong password [redacted] for [redacted]", self.output())
        rows = self.end()
        for shown in (self.output(), "\n".join(rows)):
            for at in range(len(password) - 3):
                self.assertNotIn(password[at:at + 4], shown)
            self.assertNotIn(CREDENTIAL[:4], shown)
        self.assert_credential_kept_secret(rows)

    def test_a_check_server_that_never_answers_gives_up_after_15_seconds(self):
        self.write_config("1.2.3.4")
        self.check_server.reply = None
        self.start()

        self.wait_for_line("Connecting to server checkip")
        connected = time.monotonic()
        self.wait_for_line("No reply from server")
        waited = time.monotonic() - connected
        self.assertGreater(waited, REPLY_TIMEOUT_S - 1)
        self.assertLess(waited, REPLY_TIMEOUT_S + 5)
        self.assertEqual(self.wait_for_line("Dynamic IP retrieved:"),
                         "Dynamic IP retrieved:1.2.3.4")
        self.assert_serves()
        self.assertEqual(self.update_server.requests, [])
        self.assertTrue(self.config().endswith("\r\ndynip=1.2.3.4\r\n"))
        self.assert_credential_kept_secret(self.end())


if __name__ == "__main__":
    unittest.main(verbosity=2)
