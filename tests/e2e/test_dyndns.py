"""zarvo's dynamic-DNS client end to end: the real binary on the real resident driver, with a
name server, an address-check web server and an update web server of the test's own on loopback.

The driver's name server is 127.0.0.1 (NETKERN_DNS) and its remote ports 53 and 80 go to the
test's UDP and TCP ports (NETKERN_REMOTE_PORTS). The name server gives the check host
127.0.0.2 and the update host 127.0.0.3, where the two web servers listen on one port. Each test
starts zarvo in a folder of its own with dyndns=YES, waits for the built-in update of its first
pass, checks zarvo.cfg, the screen and what the web servers received, and ends zarvo with ESC.
Every wait is bounded and the servers stop with the test.
"""

import time
import unittest

from zarvo_e2e import CHECK_ADDRESS, CHECK_HOST, CREDENTIAL, MYDOMAIN, UPDATE_ADDRESS, \
    UPDATE_HOST, USERPW, DynamicDnsTest, check_page, good_update, needs_binary

REPLY_TIMEOUT_S = 15


@needs_binary
class DynamicDns(DynamicDnsTest):
    def test_a_changed_address_is_registered_and_stored(self):
        self.write_config("1.2.3.4")
        self.check_server.reply = check_page("5.6.7.8")
        self.update_server.reply = good_update("5.6.7.8")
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
        self.assertEqual(self.name_server.names(), [CHECK_HOST, UPDATE_HOST])
        identifiers = [query[:2] for query in self.name_server.queries]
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
        self.assertEqual(self.name_server.names(), [CHECK_HOST])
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
