"""What the end-to-end tests of zarvo and ping share: a server started in a folder of its own,
ping run with keys on a pipe, the fake name server and web server they talk to, and the blocks
of docs/scaling.md.

The server listens on a free host port (NETKERN_LISTEN_PORTS=80=<port>) on loopback, its
keyboard a pipe that a test writes ESC to. Every wait is bounded; stop() kills it whatever
happened.

The scripts import this module and never one another. A test class or method that runs ping
carries @pings_loopback: ping's ICMP session sees the echo requests that another ping sends on
loopback, so CTest runs those cases one at a time (tests/e2e/CMakeLists.txt). One that waits
out the programs' own limits one after another, and so runs about as long as the whole suite,
carries @waits_out_limits, and CTest starts it first.
"""

import base64
import os
import re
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
BUILD_DIR = os.environ.get("ZARVO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("ZARVO_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
STARTUP_LIMIT_S = 15
EXCHANGE_LIMIT_S = 20


def pings_loopback(test):
    """Marks a test class or method that runs ping (see the module's note)."""
    test.pings_loopback = True
    return test


def waits_out_limits(test):
    """Marks a test method that waits out several of the programs' own limits in a row."""
    test.waits_out_limits = True
    return test


def free_port(kind=socket.SOCK_STREAM):
    """A port of 127.0.0.1 that nothing holds now, for TCP (the default) or UDP."""
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port, limit_s=STARTUP_LIMIT_S):
    deadline = time.monotonic() + limit_s
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            # The probe ends at once; the instance listens again within a pass.
            time.sleep(0.3)
            return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError("nothing listens on port %d" % port)
            time.sleep(0.05)


def split_response(raw):
    head, separator, body = raw.partition(b"\r\n\r\n")
    if not separator:
        raise AssertionError("no header block in %r" % raw[:200])
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name] = value.strip()
    return lines[0], headers, body


def loopback_environment(port, screen, base=None):
    """The environment of a server on 127.0.0.1 whose port 80 is host port `port`, with no name
    server, on top of `base` (this process's environment by default)."""
    environment = dict(os.environ if base is None else base)
    environment.update({
        "NETKERN_LISTEN": "127.0.0.1",
        "NETKERN_LISTEN_PORTS": "80=%d" % port,
        "NETKERN_DNS": "none",
        "PC_SCREEN": screen,
    })
    return environment


def write_host_file(path, data, mode=None):
    """Writes a whole file, its folders made first, with the access rights given."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    if mode is not None:
        os.chmod(path, mode)


def read_to_close(client):
    """Everything a connected socket receives until the server closes the connection."""
    received = bytearray()
    while True:
        chunk = client.recv(65536)
        if not chunk:
            return bytes(received)
        received += chunk


def line_starting(start, text_of, process, limit_s, poll_s):
    """The first line of text_of() that begins with `start`, looked for every poll_s seconds
    for up to limit_s while the process runs; None if none came."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        for line in text_of().splitlines():
            if line.startswith(start):
                return line
        if process.poll() is not None:
            break
        time.sleep(poll_s)
    return None


def needs_binary(test_class):
    return unittest.skipUnless(BINARY and os.path.exists(BINARY),
                               "ZARVO_BINARY is not built")(test_class)


class ServerTest(unittest.TestCase):
    """A test class whose server runs in cls.folder; subclasses fill the folder in prepare()."""

    ENVIRONMENT = {}

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def extra_environment(cls):
        """What the server's environment adds to the common settings; folder-dependent ones here."""
        return cls.ENVIRONMENT

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="zarvo_e2e_")
        cls.prepare()
        cls.port = free_port()
        environment = loopback_environment(cls.port, "none")
        environment.update(cls.extra_environment())
        cls.stdout_path = os.path.join(cls.folder, "stdout.txt")
        cls.stdout_file = open(cls.stdout_path, "wb")
        cls.server = subprocess.Popen(
            [BINARY], cwd=cls.folder, env=environment, stdin=subprocess.PIPE,
            stdout=cls.stdout_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + STARTUP_LIMIT_S
        while True:
            if cls.server.poll() is not None:
                cls.stop()
                raise AssertionError("zarvo ended at start-up: " + cls.output())
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    cls.stop()
                    raise AssertionError("zarvo does not listen on port %d" % cls.port)
                time.sleep(0.05)
        # That probe connection ends at once; give the loop a moment to listen again.
        time.sleep(0.3)

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def stop(cls):
        if cls.server.poll() is None:
            cls.server.kill()
            cls.server.wait(timeout=10)
        cls.stdout_file.close()

    @classmethod
    def output(cls):
        if not cls.stdout_file.closed:
            cls.stdout_file.flush()
        with open(cls.stdout_path, "rb") as text:
            return text.read().decode("utf-8", "replace")

    @classmethod
    def write_file(cls, relative, data, mode=None):
        write_host_file(os.path.join(cls.folder, relative), data, mode)

    def connect(self):
        client = socket.create_connection(("127.0.0.1", self.port), timeout=EXCHANGE_LIMIT_S)
        self.addCleanup(client.close)
        return client

    def exchange(self, request):
        """Sends one request in one piece and reads until the server closes the connection."""
        client = self.connect()
        client.sendall(request)
        return read_to_close(client)

    def get(self, path, extra=""):
        request = "GET %s HTTP/1.1\r\nHost: e2e.test\r\n%s\r\n" % (path, extra)
        return split_response(self.exchange(request.encode("latin-1")))

    def read_one_response(self, client):
        """Reads one response (header block and Content-Length bytes) off a kept connection."""
        received = bytearray()
        while b"\r\n\r\n" not in received:
            chunk = client.recv(65536)
            if not chunk:
                raise AssertionError("closed before the header block: %r" % bytes(received))
            received += chunk
        status, headers, body = split_response(bytes(received))
        body = bytearray(body)
        while len(body) < int(headers["Content-Length"]):
            chunk = client.recv(65536)
            if not chunk:
                break
            body += chunk
        return status, headers, bytes(body)

    def end_with_esc(self):
        self.server.stdin.write(b"\x1b")
        self.server.stdin.flush()
        self.server.wait(timeout=EXCHANGE_LIMIT_S)
        self.assertEqual(self.server.returncode, 0)


# --- The fake name server ---------------------------------------------------------------------

NO_SUCH_NAME = 0x8183  # the flags of a reply that says the name does not exist


def question_end(query):
    """Where the question of a query (its name, type and class) ends."""
    at = 12
    while at < len(query) and query[at] != 0:
        at += 1 + query[at]
    return at + 5


def asked_name(query):
    labels, at = [], 12
    while at < len(query) and query[at] != 0:
        labels.append(query[at + 1:at + 1 + query[at]].decode("latin-1"))
        at += 1 + query[at]
    return ".".join(labels)


def answer(query, address, owner=b"\xc0\x0c"):
    """A reply to the query with one A record for address under the given owner name."""
    return (query[:2] + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0) + query[12:question_end(query)] +
            owner + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(address))


def no_answer(query, flags=0x8180):
    """A reply to the query without answer records."""
    return query[:2] + struct.pack(">HHHHH", flags, 1, 0, 0, 0) + query[12:question_end(query)]


def answers_from(addresses, unknown_flags=0x8180):
    """A name server's replies: names in `addresses` get their address at once, other names a
    reply without records under `unknown_flags`."""
    def reply(query):
        if len(query) < 12:
            return []
        address = addresses.get(asked_name(query))
        return [(0.0, answer(query, address) if address else no_answer(query, unknown_flags))]
    return reply


class NameServer(threading.Thread):
    """A name server on 127.0.0.1 (a free port unless given) that answers each query with what
    reply(query) makes of it: a list of (delay in seconds, datagram). It keeps every query."""

    def __init__(self, reply, port=0):
        super().__init__(daemon=True)
        self.reply = reply
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", port))
        self.port = self.socket.getsockname()[1]
        self.queries = []
        self.pending = []  # (when, datagram, peer)
        self.running = True
        self.start()

    def names(self):
        return [asked_name(query) for query in self.queries]

    def run(self):
        while self.running:
            ready, _, _ = select.select([self.socket], [], [], 0.05)
            if ready:
                query, peer = self.socket.recvfrom(4096)
                self.queries.append(query)
                now = time.monotonic()
                self.pending += [(now + delay, datagram, peer)
                                 for delay, datagram in self.reply(query)]
            now = time.monotonic()
            for entry in [entry for entry in self.pending if entry[0] <= now]:
                self.pending.remove(entry)
                try:
                    self.socket.sendto(entry[1], entry[2])
                except OSError:
                    pass

    def stop(self):
        self.running = False
        self.join(timeout=5)
        self.socket.close()


# --- The fake web server ----------------------------------------------------------------------

class WebServer(threading.Thread):
    """Listens on address:port (a free port unless given) and takes one request per connection;
    answers with `reply` and closes, or, with reply None, keeps the connection open without
    answering until it stops. It keeps every request, also one that sent nothing."""

    def __init__(self, address, port=0):
        super().__init__(daemon=True)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.reply = b""
        self.requests = []
        self.held = []
        self.running = True
        self.start()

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


# --- The dynamic-DNS client's services --------------------------------------------------------

CHECK_HOST = "check.e2e.test"
UPDATE_HOST = "update.e2e.test"
SERVICE_DOMAIN = "dyn.e2e.test"
CHECK_ADDRESS = "127.0.0.2"
UPDATE_ADDRESS = "127.0.0.3"
MYDOMAIN = "home.dyn.e2e.test"
USERPW = "e2euser:Pa55-w0rd"
CREDENTIAL = base64.b64encode(USERPW.encode()).decode()
UPDATE_LIMIT_S = 40
TERMINATED = "ZARVO WEB SERVER terminated"


def check_page(address):
    return ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head><title>Current IP "
            "Check</title></head><body>Current IP Address: %s</body></html>\r\n" % address).encode()


def good_update(address):
    """The update server's answer that it registered the address."""
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\ngood " + address.encode()


class DynamicDnsServices:
    """The name server, the address-check server and the update server of the dynamic-DNS
    client, on loopback: the name server gives the check host CHECK_ADDRESS and the update host
    UPDATE_ADDRESS, where the two web servers listen on one port. The driver reaches them
    through the settings of environment()."""

    def __init__(self):
        self.name_server = NameServer(answers_from({CHECK_HOST: CHECK_ADDRESS,
                                                    UPDATE_HOST: UPDATE_ADDRESS}))
        self.check_server = self.update_server = None
        try:
            self.check_server = WebServer(CHECK_ADDRESS)
            self.update_server = WebServer(UPDATE_ADDRESS, self.check_server.port)
        except BaseException:
            self.stop()
            raise

    def environment(self):
        return {
            "NETKERN_DNS": "127.0.0.1",
            "NETKERN_REMOTE_PORTS": "53=%d,80=%d" % (self.name_server.port,
                                                     self.check_server.port),
            "ZARVO_CHECK_HOST": CHECK_HOST,
            "ZARVO_UPDATE_HOST": UPDATE_HOST,
            "ZARVO_SERVICE_DOMAIN": SERVICE_DOMAIN,
        }

    def stop(self):
        for server in (self.name_server, self.check_server, self.update_server):
            if server is not None:
                server.stop()


class DynamicDnsTest(unittest.TestCase):
    """A test class each of whose tests starts zarvo in a folder of its own with dyndns=YES
    against the services of DynamicDnsServices. It holds no tests of its own."""

    INDEX_PAGE = b"<html>served</html>"

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zarvo_dyndns_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        write_host_file(os.path.join(self.folder, "WWW", "INDEX.HTM"), self.INDEX_PAGE)

        self.services = DynamicDnsServices()
        self.addCleanup(self.services.stop)
        self.name_server = self.services.name_server
        self.check_server = self.services.check_server
        self.update_server = self.services.update_server

        self.port = free_port()
        self.dump = os.path.join(self.folder, "screen.txt")
        self.environment = dict(os.environ)
        self.environment.update({
            "NETKERN_LISTEN": "127.0.0.1",
            "NETKERN_LISTEN_PORTS": "80=%d" % self.port,
            "NETKERN_ADDRESS": "10.0.0.5",
            "PC_SCREEN": "text",
            "PC_SCREEN_DUMP": self.dump,
        })
        self.environment.update(self.services.environment())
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
        line = line_starting(start, self.output, self.server, limit_s, 0.1)
        if line is None:
            self.fail("no line %r in: %s" % (start, self.output()))
        return line

    def assert_serves(self):
        """The listeners are back: a page is answered (the rebuild follows the update at once)."""
        deadline = time.monotonic() + EXCHANGE_LIMIT_S
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as client:
                    client.sendall(b"GET /INDEX.HTM HTTP/1.1\r\nHost: e2e.test\r\n\r\n")
                    received = read_to_close(client)
                if received:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.fail("no page after the update: " + self.output())
            time.sleep(0.2)
        self.assertTrue(received.startswith(b"HTTP/1.1 200 OK\r\n"), received[:100])
        self.assertTrue(received.endswith(self.INDEX_PAGE))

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


# --- ping -------------------------------------------------------------------------------------

PING_BINARY = os.environ.get("PING_BINARY") or os.path.join(BUILD_DIR, "ping", "ping")
PING_RUN_LIMIT_S = 30
ESC = b"\x1b"
PING_BANNER = "PING - ICMP echo utility"
# Settings of the host environment that ping would also read.
PING_SETTINGS = ["IP", "MYIP", "NETMASK", "GATEWAY", "MYGATEWAY", "DNS", "DNS-HOST", "TIME",
                 "TIME-HOST", "MSS", "RWIN", "DOMAIN", "D"]


def ping_environment(environment=None):
    """This process's environment without the settings ping reads, with no name server and the
    screen as text, then `environment` on top."""
    env = {k: v for k, v in os.environ.items() if k not in PING_SETTINGS}
    env.update({"NETKERN_DNS": "none", "NETKERN_DOMAIN": "", "PC_SCREEN": "text"})
    env.update(environment or {})
    return env


@pings_loopback
class PingTest(unittest.TestCase):
    """A test class that runs ping; it holds no tests of its own."""

    def run_ping(self, arguments, keys=(), environment=None):
        """Runs ping, writing each (delay in seconds, keys) in turn to its keyboard; returns
        (exit code, output)."""
        env = ping_environment(environment)
        # Standard input stays open between the keys: its end would mean no more keys.
        with tempfile.TemporaryFile() as captured:
            process = subprocess.Popen([PING_BINARY] + arguments, env=env, stdin=subprocess.PIPE,
                                       stdout=captured, stderr=subprocess.STDOUT)
            try:
                for delay_s, typed in keys:
                    if process.poll() is not None:
                        break
                    time.sleep(delay_s)
                    try:
                        process.stdin.write(typed)
                        process.stdin.flush()
                    except OSError:
                        break
                try:
                    process.wait(timeout=PING_RUN_LIMIT_S)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=10)
                    captured.seek(0)
                    self.fail("ping did not end: " + captured.read().decode("utf-8", "replace"))
            finally:
                process.stdin.close()
                if process.poll() is None:
                    process.kill()
                    process.wait(timeout=10)
            captured.seek(0)
            output = captured.read()
        return process.returncode, output.decode("utf-8", "replace")


# --- docs/scaling.md --------------------------------------------------------------------------

SCALING_DOCUMENT = os.path.join(SOURCE_DIR, "docs", "scaling.md")
SITE_BLOCK = "# The zarvo instances, each on a loopback port of its own."
DOC_PORTS = ["8081", "8082", "8083", "8084", "8085"]


def document_blocks():
    """The fenced blocks of docs/scaling.md: (language, text)."""
    with open(SCALING_DOCUMENT, encoding="utf-8") as document:
        text = document.read()
    return [(match.group(1), match.group(2))
            for match in re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.S | re.M)]


def document_block(first_line):
    found = [text for _, text in document_blocks() if text.split("\n", 1)[0] == first_line]
    if len(found) != 1:
        raise AssertionError("docs/scaling.md holds %d blocks beginning %r"
                             % (len(found), first_line))
    return found[0]


def unit_settings(unit, port):
    """WorkingDirectory, ExecStart and the environment the unit gives instance `port`."""
    settings = {"Environment": {}}
    for line in unit.replace("%i", port).splitlines():
        key, separator, value = line.partition("=")
        if not separator or line.startswith("#"):
            continue
        if key == "Environment":
            for assignment in value.split():
                name, _, setting = assignment.partition("=")
                settings["Environment"][name] = setting
        else:
            settings[key] = value
    return settings


def on_loopback(site, tls_port, plain_port):
    """nginx's site with its two ports on loopback, and nothing else listening."""
    site = site.replace("listen 443 ", "listen 127.0.0.1:%d " % tls_port)
    site = site.replace("listen 80;", "listen 127.0.0.1:%d;" % plain_port)
    if re.findall(r"^\s*listen (.*);", site, re.M) != [
            "127.0.0.1:%d" % plain_port, "127.0.0.1:%d ssl http2" % tls_port]:
        raise AssertionError("the site of docs/scaling.md listens elsewhere: " + site)
    return site
