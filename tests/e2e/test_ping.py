"""ping end to end: the real binary on the real resident driver, over loopback only.

Echoes go to 127.0.0.1 through the driver's ICMP socket (raw as root, else the unprivileged
one where the host allows it); when the driver cannot open one, the tests that need echoes are
skipped. Names are served by a fake name server on a free UDP port of 127.0.0.1, which the
driver reaches with NETKERN_DNS=127.0.0.1 and NETKERN_REMOTE_PORTS=53=<port>. Keys go in
through a pipe. Every run is bounded in time and killed if it does not end by itself.
"""

import os
import re
import unittest

from zarvo_e2e import ESC, NO_SUCH_NAME, PING_BANNER as BANNER, PING_BINARY as BINARY, \
    NameServer, PingTest, answers_from

ICMP_REFUSED = "Error - the ICMP session could not be opened"
REPLY_LINE = re.compile(
    r"127\.0\.0\.1      id=(?P<seq>[ \d]{5}) rtt = (?P<rtt>[ \d.]{10}) period = (?P<period>[ \d]{5})")


def name_server(known):
    """Answers A queries on 127.0.0.1: names in `known` get their address, others NXDOMAIN."""
    return NameServer(answers_from(known, NO_SUCH_NAME))


@unittest.skipUnless(os.path.exists(BINARY), "the ping binary is not built")
class Ping(PingTest):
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
        server = name_server({"host.lab.test": "127.0.0.1"})
        self.addCleanup(server.stop)
        code, output = self.run_ping(
            ["host"], keys=[(1.0, ESC)],
            environment={"NETKERN_DNS": "127.0.0.1", "NETKERN_DOMAIN": "other.test lab.test",
                         "NETKERN_REMOTE_PORTS": "53=%d" % server.port})
        self.assertEqual(code, 0, output)
        self.assertIn("\r\nTrying 127.0.0.1\r\n", output)
        self.assertEqual(server.names(), ["host.other.test", "host.lab.test"])

    def test_an_unknown_name_through_options(self):
        # The driver knows no name server; -dns= and -domain= give them for this run.
        server = name_server({})
        self.addCleanup(server.stop)
        code, output = self.run_ping(
            ["-dns=127.0.0.1", "-domain=lab.test", "nosuch:80"], keys=[(0.5, ESC)],
            environment={"NETKERN_REMOTE_PORTS": "53=%d" % server.port})
        self.assertEqual(code, 0, output)
        self.assertIn("\r\nError - unable to locate nosuch\r\nTrying 0.0.0.0\r\n", output)
        self.assertEqual(server.names(), ["nosuch.lab.test", "nosuch"])


if __name__ == "__main__":
    unittest.main()
