"""What the end-to-end tests of zarvo share: a server started in a folder of its own.

The server listens on a free host port (NETKERN_LISTEN_PORTS=80=<port>) on loopback, its
keyboard a pipe that a test writes ESC to. Every wait is bounded; stop() kills it whatever
happened.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("ZARVO_BINARY", "")
STARTUP_LIMIT_S = 15
EXCHANGE_LIMIT_S = 20


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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
