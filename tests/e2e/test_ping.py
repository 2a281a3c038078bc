"""ping end to end: the real binary on the real resident driver, over loopback only.

Echoes go to 127.0.0.1 through the driver's ICMP socket (raw as root, else the unprivileged
one where the host allows it); when the driver cannot open one, the tests that need echoes are
skipped. Names are served by a fake name server on a free UDP port of 127.0.0.1, which the
driver reaches with NETKERN_DNS=127.0.0.1 and NETKERN_REMOTE_PORTS=53=<port>. Keys go in
through a pipe. Every run is bounded in time and killed if it does not end by itself.
"""

import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

BUILD_DIR = os.environ.get("ZARVO_BUILD_DIR", "")
BINARY = os.environ.get("PING_BINARY") or os.path.join(BUILD_DIR, "ping", "ping")
RUN_LIMIT_S = 30
ESC = b"\x1b"

BANNER = "PING - ICMP echo utility"
ICMP_REFUSED = "Error - the ICMP session could not be opened"
REPLY_LINE = re.compile(
    r"127\.0\.0\.1      id=(?P<seq>[ \d]{5}) rtt = (?P<rtt>[ \d.]{10}) period = (?P<period>[ \d]{5})")

# Settings of the host environment that ping would also read.
PING_SETTINGS = ["IP", "MYIP", "NETMASK", "GATEWAY", "MYGATEWAY", "DNS", "DNS-HOST", "TIME",
                 "TIME-HOST", "MSS", "RWIN", "DOMAIN", "D"]


class FakeNameServer:
    """Answers A queries on 127.0.0.1: names in `known` get their address, others NXDOMAIN."""

    def __init__(self, known):
        self.known = known
        self.asked = []
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.settimeout(0.2)
        self.port = self.socket.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                query, peer = self.socket.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            name, end = self.question(query)
            self.asked.append(name)
            question = query[12:end + 4]
            address = self.known.get(name)
            if address is None:
                reply = query[:2] + struct.pack(">HHHHH", 0x8183, 1, 0, 0, 0) + question
            else:
                answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
                reply = query[:2] + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0) + question + answer
            self.socket.sendto(reply, peer)

    @staticmethod
    def question(query):
        labels, at = [], 12
        while query[at] != 0:
            length = query[at]
            labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace"))
            at += 1 + length
        return ".".join(labels), at + 1

    def stop(self):
        self.running = False
        self.thread.join(timeout=5)
        self.socket.close()


@unittest.skipUnless(os.path.exists(BINARY), "the ping binary is not built")
class Ping(unittest.TestCase):
    def run_ping(self, arguments, keys=(), environment=None):
        """Runs ping, writing each (delay in seconds, keys) in turn to its keyboard; returns
        (exit code, output)."""
        env = {k: v for k, v in os.environ.items() if k not in PING_SETTINGS}
        env.update({"NETKERN_DNS": "none", "NETKERN_DOMAIN": "", "PC_SCREEN": "text"})
        env.update(environment or {})
        # Standard input stays open between the keys: its end would mean no more keys.
        with tempfile.TemporaryFile() as captured:
            process = subprocess.Popen([BINARY] + arguments, env=env, stdin=subprocess.PIPE,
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
                    process.wait(timeout=RUN_LIMIT_S)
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

    def skip_without_icmp(self, output):
        if ICMP_REFUSED in output:
            self.skipTest("the driver cannot open an ICMP socket here (no CAP_NET_RAW and no "
                          "unprivileged ICMP socket for this group)")

    def test_without_parameters_the_usage(self):
        code, output = self.run_ping([])
        self.assertEqual(code, 0)
        self.assertEqual(output, BANNER + "\r\nUsage: ping <host>\r\n")

    def test_echoes_of_loopback_until_esc(self):
        # "+" after a second and a bit; ESC well after the echo sent with the longer period
        # (at about 2.1 s), so that a loaded machine still shows its reply.
        code, output = self.run_ping(["127.0.0.1"], keys=[(1.2, b"+"), (1.6, ESC)])
        self.assertEqual(code, 0, output)
        self.skip_without_icmp(output)
        self.assertTrue(output.startswith(BANNER + "\r\nTrying 127.0.0.1\r\n"), output)
        # The last reply line ends in its carriage return, then ESC's line end; another program's
        # echo request may have come in between on a line of its own.
        others = re.compile(r"ICMP 127\.0\.0\.1 [^\r\n]*\r\n")
        self.assertTrue(others.sub("", output).endswith("\r\r\n"), repr(output[-80:]))
        replies = [m for m in REPLY_LINE.finditer(output)]
        self.assertGreaterEqual(len(replies), 2, output)
        sequences = [int(m.group("seq")) for m in replies]
        self.assertEqual(sequences, list(range(1, len(sequences) + 1)), output)
        for reply in replies:
            self.assertLess(float(reply.group("rtt")), 0.5)
        periods = [int(m.group("period")) for m in replies]
        self.assertEqual(periods[0], 1000)
        self.assertEqual(periods[-1], 1091, output)
        # Replies in sequence rewrite one line: no line feed comes between them, only the lines
        # of other ICMP messages the session saw (echo requests that other programs send to
        # 127.0.0.1 reach a raw socket too).
        body = output[output.index("Trying 127.0.0.1\r\n") + 18:-2]
        self.assertNotIn("\n", others.sub("", body), repr(body))

    def test_a_name_through_the_domain_list(self):
        server = FakeNameServer({"host.lab.test": "127.0.0.1"})
        self.addCleanup(server.stop)
        code, output = self.run_ping(
            ["host"], keys=[(1.0, ESC)],
            environment={"NETKERN_DNS": "127.0.0.1", "NETKERN_DOMAIN": "other.test lab.test",
                         "NETKERN_REMOTE_PORTS": "53=%d" % server.port})
        self.assertEqual(code, 0, output)
        self.assertIn("\r\nTrying 127.0.0.1\r\n", output)
        self.assertEqual(server.asked, ["host.other.test", "host.lab.test"])

    def test_an_unknown_name_through_options(self):
        # The driver knows no name server; -dns= and -domain= give them for this run.
        server = FakeNameServer({})
        self.addCleanup(server.stop)
        code, output = self.run_ping(
            ["-dns=127.0.0.1", "-domain=lab.test", "nosuch:80"], keys=[(0.5, ESC)],
            environment={"NETKERN_REMOTE_PORTS": "53=%d" % server.port})
        self.assertEqual(code, 0, output)
        self.assertIn("\r\nError - unable to locate nosuch\r\nTrying 0.0.0.0\r\n", output)
        self.assertEqual(server.asked, ["nosuch.lab.test", "nosuch"])


if __name__ == "__main__":
    unittest.main()
