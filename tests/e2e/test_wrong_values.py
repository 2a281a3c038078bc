"""Wrong values end to end: every setting of the PC, the driver and the programs, given empty,
malformed or out of range, against the real binaries.

A value the programs cannot take ends them by themselves, well within RUN_LIMIT_S, with a clear
message (naming the setting where the message is the host's own) and a non-zero exit code; never
a hang, a signal or a sanitizer's report. The values that the programs take by design (ping's
options, which fall back as ping's own rules say) run as usual and end on ESC. Whatever a row
sends goes to loopback only, and names are never looked up (NETKERN_DNS=none).

The same table is written out for users in docs/settings.md.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from zarvo_e2e import free_port, loopback_environment, pings_loopback

BUILD_DIR = os.environ.get("ZARVO_BUILD_DIR", "")
ZARVO = os.environ.get("ZARVO_BINARY") or os.path.join(BUILD_DIR, "server", "zarvo")
PING = os.environ.get("PING_BINARY") or os.path.join(BUILD_DIR, "ping", "ping")
RUN_LIMIT_S = 15
# How long a program that takes its values is left running before ESC.
RUNNING_S = 1.5
ESC = b"\x1b"

WEB_ROOT_MISSING = "Web page directory not found"
SANITIZER_MARKS = ("AddressSanitizer", "UndefinedBehaviorSanitizer", "runtime error:",
                   "LeakSanitizer")

# Settings of the host environment that would change a row if the caller had them set.
CLEARED = ["PC_SCREEN", "PC_TIME", "PC_ENVIRONMENT_SIZE", "PC_SCREEN_DUMP", "PC_DRIVE_C",
           "PC_PROGRAM_TIME_LIMIT", "PC_WAIT_LIMIT",
           "NETKERN", "NETKERN_ADDRESS", "NETKERN_NETMASK", "NETKERN_GATEWAY", "NETKERN_DOMAIN",
           "NETKERN_REMOTE_PORTS", "ZARVO_CHECK_HOST", "ZARVO_UPDATE_HOST",
           "ZARVO_SERVICE_DOMAIN", "ZARVO_DEFAULT_DYNIP", "IP", "MYIP", "NETMASK", "GATEWAY",
           "MYGATEWAY", "DNS", "DNS-HOST", "TIME", "TIME-HOST", "MSS", "RWIN", "DOMAIN", "D"]


def refused(name, value, message):
    """A host setting the boot refuses: exit code 1 and the message on standard error."""
    return {"label": "%s=%r" % (name, value), "env": {name: value}, "code": 1,
            "stderr": message}


# zarvo: each row's environment and "zarvo.cfg" (rootdir=WWW unless the row says otherwise).
# "{folder}" in a value is the row's own folder; "{port}" a free port.
ZARVO_ROWS = [
    # The PC's settings.
    refused("PC_SCREEN", "colour", 'PC_SCREEN must be tty, text or none, not "colour"'),
    refused("PC_SCREEN", "TTY", 'PC_SCREEN must be tty, text or none, not "TTY"'),
    refused("PC_SCREEN", "\x1b[2J", 'PC_SCREEN must be tty, text or none, not "\\x1B[2J"'),
    refused("PC_TIME", "12:00", 'PC_TIME must be HH:MM:SS, not "12:00"'),
    refused("PC_TIME", "24:00:00", 'PC_TIME must be HH:MM:SS, not "24:00:00"'),
    refused("PC_TIME", "noon", 'PC_TIME must be HH:MM:SS, not "noon"'),
    refused("PC_ENVIRONMENT_SIZE", "32k",
            'PC_ENVIRONMENT_SIZE must be a number of bytes from 1 to 1048576, not "32k"'),
    refused("PC_ENVIRONMENT_SIZE", "0",
            'PC_ENVIRONMENT_SIZE must be a number of bytes from 1 to 1048576, not "0"'),
    refused("PC_ENVIRONMENT_SIZE", "1048577",
            'PC_ENVIRONMENT_SIZE must be a number of bytes from 1 to 1048576, not "1048577"'),
    refused("PC_PROGRAM_TIME_LIMIT", "1.5", 'PC_PROGRAM_TIME_LIMIT must be off or a number of '
            'seconds from 1 to 86400, not "1.5"'),
    refused("PC_PROGRAM_TIME_LIMIT", "0", 'PC_PROGRAM_TIME_LIMIT must be off or a number of '
            'seconds from 1 to 86400, not "0"'),
    refused("PC_PROGRAM_TIME_LIMIT", "86401", 'PC_PROGRAM_TIME_LIMIT must be off or a number of '
            'seconds from 1 to 86400, not "86401"'),
    refused("PC_WAIT_LIMIT", "-1", 'PC_WAIT_LIMIT must be off or a number of microseconds '
            'from 0 to 4294967295, not "-1"'),
    refused("PC_WAIT_LIMIT", "4294967296", 'PC_WAIT_LIMIT must be off or a number of '
            'microseconds from 0 to 4294967295, not "4294967296"'),
    refused("PC_WAIT_LIMIT", "2.5ms", 'PC_WAIT_LIMIT must be off or a number of microseconds '
            'from 0 to 4294967295, not "2.5ms"'),
    refused("PC_SCREEN_DUMP", "{folder}",
            'PC_SCREEN_DUMP cannot be written to "{folder}": it is a folder'),
    refused("PC_SCREEN_DUMP", "{folder}/missing/dump.txt",
            'PC_SCREEN_DUMP cannot be written to "{folder}/missing/dump.txt": '
            "No such file or directory"),
    {"label": "PC_SCREEN=tty on a terminal type curses cannot drive",
     "env": {"PC_SCREEN": "tty", "TERM": "xx\x1b[31m"}, "runs": True, "code": 0,
     "stderr_has": 'PC_SCREEN=tty: curses cannot drive terminal type "xx\\x1B[31m"; '
                   "showing lines as text"},
    {"label": "PC_DRIVE_C names no folder", "env": {"PC_DRIVE_C": "{folder}/missing"},
     "config": "rootdir=C:\\WWW\r\n", "code": 1, "stdout": WEB_ROOT_MISSING},
    # The driver's settings.
    refused("NETKERN", "", 'NETKERN: expects a vector from 0x60 to 0x7F or off, not ""'),
    refused("NETKERN", "sixty", 'NETKERN: expects a vector from 0x60 to 0x7F or off, not "sixty"'),
    refused("NETKERN", "0x80", 'NETKERN: expects a vector from 0x60 to 0x7F or off, not "0x80"'),
    {"label": "NETKERN=off", "env": {"NETKERN": "off"}, "code": 1,
     "stdout": "NETKERN not loaded"},
    refused("NETKERN_ADDRESS", "", 'NETKERN_ADDRESS: expects a dotted-quad address, not ""'),
    refused("NETKERN_ADDRESS", "1.2.3",
            'NETKERN_ADDRESS: expects a dotted-quad address, not "1.2.3"'),
    refused("NETKERN_ADDRESS", "1.2.3.256",
            'NETKERN_ADDRESS: expects a dotted-quad address, not "1.2.3.256"'),
    refused("NETKERN_NETMASK", "/24", 'NETKERN_NETMASK: expects a dotted-quad address, not "/24"'),
    refused("NETKERN_GATEWAY", "1..2.3",
            'NETKERN_GATEWAY: expects a dotted-quad address, not "1..2.3"'),
    refused("NETKERN_DNS", "", 'NETKERN_DNS: expects a dotted-quad address, not ""'),
    refused("NETKERN_DNS", "ns1", 'NETKERN_DNS: expects a dotted-quad address, not "ns1"'),
    refused("NETKERN_DOMAIN", "bad;name",
            'NETKERN_DOMAIN: holds a name that is not a domain name: "bad;name"'),
    refused("NETKERN_DOMAIN", "a" * 300,
            'NETKERN_DOMAIN: holds a name that is not a domain name: "%s"' % ("a" * 300)),
    refused("NETKERN_LISTEN", "", 'NETKERN_LISTEN: expects a dotted-quad address, not ""'),
    refused("NETKERN_LISTEN", "localhost",
            'NETKERN_LISTEN: expects a dotted-quad address, not "localhost"'),
    refused("NETKERN_LISTEN", "300.0.0.1",
            'NETKERN_LISTEN: expects a dotted-quad address, not "300.0.0.1"'),
    refused("NETKERN_LISTEN", "192.0.2.1",
            'NETKERN_LISTEN: is no address of this host: "192.0.2.1"'),
    refused("NETKERN_LISTEN_PORTS", "80",
            'NETKERN_LISTEN_PORTS: expects port=port entries, not "80"'),
    refused("NETKERN_LISTEN_PORTS", "80=x",
            'NETKERN_LISTEN_PORTS: expects port=port entries, not "80=x"'),
    refused("NETKERN_LISTEN_PORTS", "80=70000",
            'NETKERN_LISTEN_PORTS: expects port=port entries, not "80=70000"'),
    refused("NETKERN_LISTEN_PORTS", "80={port},80=8081",
            'NETKERN_LISTEN_PORTS: maps a port twice: "80=8081"'),
    {"label": "NETKERN_LISTEN_PORTS to a port in use", "env": {},
     "port_in_use": True, "code": 1, "stdout": "TCP_ERROR: TCP_NotAttached"},
    refused("NETKERN_REMOTE_PORTS", "=53",
            'NETKERN_REMOTE_PORTS: expects port=port entries, not "=53"'),
    refused("NETKERN_REMOTE_PORTS", "53=0",
            'NETKERN_REMOTE_PORTS: expects port=port entries, not "53=0"'),
    # The dynamic-DNS client's services.
    refused("ZARVO_CHECK_HOST", "", 'ZARVO_CHECK_HOST must be a host name, not ""'),
    refused("ZARVO_CHECK_HOST", "http://checkip.example/",
            'ZARVO_CHECK_HOST must be a host name, not "http://checkip.example/"'),
    refused("ZARVO_UPDATE_HOST", "update host",
            'ZARVO_UPDATE_HOST must be a host name, not "update host"'),
    refused("ZARVO_SERVICE_DOMAIN", "dyn\r\nexample",
            'ZARVO_SERVICE_DOMAIN must be a domain name, not "dyn\\x0D\\x0Aexample"'),
    refused("ZARVO_DEFAULT_DYNIP", "1.2.3",
            'ZARVO_DEFAULT_DYNIP must be a dotted-quad address, not "1.2.3"'),
    refused("ZARVO_DEFAULT_DYNIP", "1.2.3.256",
            'ZARVO_DEFAULT_DYNIP must be a dotted-quad address, not "1.2.3.256"'),
    # The web root of "zarvo.cfg".
    {"label": "rootdir names nothing", "config": "rootdir=NOPE\r\n", "code": 1,
     "stdout": WEB_ROOT_MISSING},
    {"label": "rootdir is an empty folder", "config": "rootdir=EMPTY\r\n", "code": 1,
     "stdout": WEB_ROOT_MISSING},
    {"label": "rootdir names a file", "config": "rootdir=WWW\\INDEX.HTM\r\n", "code": 1,
     "stdout": WEB_ROOT_MISSING},
    {"label": "rootdir outside on a missing host path", "config": "rootdir=/no/such/root\r\n",
     "code": 1, "stdout": WEB_ROOT_MISSING},
]

# ping: the boot refuses the same host settings; its own options fall back and run.
PING_ROWS = [
    dict(refused("PC_SCREEN", "colour", 'PC_SCREEN must be tty, text or none, not "colour"'),
         args=["127.0.0.1"]),
    dict(refused("NETKERN_LISTEN_PORTS", "80", 'NETKERN_LISTEN_PORTS: expects port=port '
                 'entries, not "80"'), args=["127.0.0.1"]),
    {"label": "no host", "args": [], "code": 0, "stdout": "Usage: ping <host>"},
    {"label": "an octet out of range (383 keeps its low 8 bits: 127)",
     "args": ["383.0.0.1"], "code": 0, "stdout": "Trying 127.0.0.1", "runs": True},
    {"label": "a port that is no number", "args": ["127.0.0.1:http"], "code": 0,
     "stdout": "Trying 127.0.0.1", "runs": True},
    {"label": "-mss, -rwin and -dns malformed",
     "args": ["-mss=lots", "-rwin=", "-dns=ns1", "127.0.0.1"], "code": 0,
     "stdout": "Trying 127.0.0.1", "runs": True},
    {"label": "MSS and RWIN out of range in the environment", "env": {"MSS": "99999",
     "RWIN": "-1"}, "args": ["127.0.0.1"], "code": 0, "stdout": "Trying 127.0.0.1",
     "runs": True},
]


def fill(text, folder, port):
    return text.replace("{folder}", folder).replace("{port}", str(port))


class WrongValuesTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zarvo_wrong_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        os.makedirs(os.path.join(self.folder, "WWW"))
        os.makedirs(os.path.join(self.folder, "EMPTY"))
        with open(os.path.join(self.folder, "WWW", "INDEX.HTM"), "wb") as page:
            page.write(b"<html><body>index</body></html>\r\n")

    def environment(self, row, port):
        environment = loopback_environment(
            port, "text", {k: v for k, v in os.environ.items() if k not in CLEARED})
        for name, value in row.get("env", {}).items():
            environment[name] = fill(value, self.folder, port)
        return environment

    def run_row(self, binary, row):
        port = free_port()
        blocker = None
        if row.get("port_in_use"):
            blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(blocker.close)
            blocker.bind(("127.0.0.1", port))
            blocker.listen(1)
        with open(os.path.join(self.folder, "zarvo.cfg"), "wb") as config:
            config.write(row.get("config", "rootdir=WWW\r\n").encode("latin-1"))
        process = subprocess.Popen(
            [binary] + row.get("args", []), cwd=self.folder,
            env=self.environment(row, port), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            if row.get("runs"):
                time.sleep(RUNNING_S)
                self.assertIsNone(process.poll(), "ended before ESC")
                process.stdin.write(ESC)
                process.stdin.flush()
            stdout, stderr = process.communicate(timeout=RUN_LIMIT_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail("still running after %d s" % RUN_LIMIT_S)
        return process.returncode, stdout.decode("utf-8", "replace"), \
            stderr.decode("utf-8", "replace"), port

    def check_rows(self, binary, rows):
        if not os.path.exists(binary):
            self.skipTest("%s is not built" % binary)
        dump = os.path.join(self.folder, "dump.txt")
        for row in rows:
            with self.subTest(row["label"]):
                # A refused start writes no file, not even the screen dump asked for.
                dump_asked = "stderr" in row and "PC_SCREEN_DUMP" not in row.get("env", {})
                if dump_asked:
                    row = dict(row, env=dict(row.get("env", {}), PC_SCREEN_DUMP=dump))
                code, stdout, stderr, port = self.run_row(binary, row)
                if dump_asked:
                    self.assertFalse(os.path.exists(dump), "a refused start wrote the dump")
                self.assertEqual(code, row["code"], "stdout %r stderr %r" % (stdout, stderr))
                for mark in SANITIZER_MARKS:
                    self.assertNotIn(mark, stderr)
                self.assertNotIn("Runtime error", stdout + stderr)
                self.assertNotIn("\x1b", stdout + stderr)
                if "stderr" in row:
                    self.assertEqual(stderr, fill(row["stderr"], self.folder, port) + "\n")
                    self.assertEqual(stdout, "")
                if "stderr_has" in row:
                    self.assertIn(row["stderr_has"], stderr)
                if "stdout" in row:
                    self.assertIn(row["stdout"], stdout)

    def test_zarvo(self):
        self.check_rows(ZARVO, ZARVO_ROWS)

    def test_zarvo_cfg_that_cannot_be_read(self):
        """A settings file the server's user may not read ends it: it never serves the working
        directory with the defaults instead."""
        if not os.path.exists(ZARVO):
            self.skipTest("%s is not built" % ZARVO)
        command = [ZARVO]
        if os.geteuid() == 0:
            # root reads any file: the server runs as nobody, as a service's own user would.
            if shutil.which("setpriv") is None:
                self.skipTest("running as root and setpriv is missing to drop to nobody")
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", ZARVO]
            os.chmod(self.folder, 0o755)
        config = os.path.join(self.folder, "zarvo.cfg")
        with open(config, "wb") as file:
            file.write(b"rootdir=WWW\r\n")
        os.chmod(config, 0)
        port = free_port()
        environment = self.environment({}, port)
        if os.geteuid() == 0:
            # A suppressions file in a folder nobody may read would stop a sanitizer build.
            environment.pop("LSAN_OPTIONS", None)
        process = subprocess.run(command, cwd=self.folder, env=environment,
                                 stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=RUN_LIMIT_S)
        stdout = process.stdout.decode("utf-8", "replace")
        self.assertEqual(process.returncode, 1, "stdout %r stderr %r" % (stdout, process.stderr))
        self.assertIn("zarvo.cfg cannot be read", stdout)
        self.assertNotIn("ZARVO WEB SERVER terminated", stdout)

    @pings_loopback
    def test_ping(self):
        self.check_rows(PING, PING_ROWS)


if __name__ == "__main__":
    unittest.main()
