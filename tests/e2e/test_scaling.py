"""Four zarvo instances behind one nginx, set up from docs/scaling.md, under a mixed load.

The blocks of commands and configuration in docs/scaling.md are run as they stand, with this
test's folder in place of /srv/zarvo and /etc/nginx/zarvo, free loopback ports in place of the
document's ports and the built binary in place of /usr/local/bin/zarvo. The instances are started
with the settings of the document's systemd unit and the BIOS wait cut (PC_WAIT_LIMIT=0); nginx runs in the foreground with a main
configuration of the test's own (what Debian's /etc/nginx/nginx.conf is on a real machine) that
includes the document's site. The first instance runs dynamic DNS against a name server and check
and update servers of the test's own. Everything listens on loopback only; every phase is bounded
by a count and a time, and every process started is ended with the test.

Skipped (exit code 77) where nginx or openssl is missing.
"""

import hashlib
import http.client
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from zarvo_e2e import BINARY, DOC_PORTS, SCALING_DOCUMENT as DOCUMENT, SITE_BLOCK, \
    SOURCE_DIR as SOURCE, DynamicDnsServices, check_page, document_block, free_port, good_update, \
    on_loopback, unit_settings, wait_listening

NGINX = shutil.which("nginx") or next(
    (path for path in ("/usr/sbin/nginx",) if os.access(path, os.X_OK)), None)
OPENSSL = shutil.which("openssl")
SYSTEMD_ANALYZE = shutil.which("systemd-analyze")

STARTUP_LIMIT_S = 20
EXCHANGE_LIMIT_S = 60
LOAD_LIMIT_S = 150
CLIENTS = 16
REQUESTS = 2000
BIG_SIZE = 1 << 20
LIVE_FOLDERS = 4
LIVE_FILES = 360  # each listing page near 32 KiB: more than one read of the sending server
SITE_NAME = "www.example.org"
NEW_ADDRESS = "5.6.7.8"
TERMINATED = "ZARVO WEB SERVER terminated"
PAGE_START = b"<html><title>Directory listing</title><p><p><p><b>Listing directory: "
MARKER = re.compile(rb"r\d\dc\d\dn\d{4}x[0-9a-f]{8}")
LINK = re.compile(rb'<br><a href="([^"<>&]*)">([^"<>&]*)</a>')


def read_file(path):
    with open(path, "rb") as data:
        return data.read()


def well_formed_listing(body, heading):
    """The names a listing page links, or None when it is no whole page."""
    start = PAGE_START + heading + b"</b><p>"
    if not body.startswith(start) or not body.endswith(b"<p></html>"):
        return None
    links = body[len(start):-len(b"<p></html>")]
    names = []
    at = 0
    for match in LINK.finditer(links):
        if match.start() != at or match.group(1) != match.group(2):
            return None
        names.append(match.group(1).decode())
        at = match.end()
    return names if at == len(links) else None


class SiteConnection(http.client.HTTPSConnection):
    """A connection to nginx on loopback for the site's name, whose certificate it checks."""

    def connect(self):
        plain = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._context.wrap_socket(plain, server_hostname=self.host)


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "ZARVO_BINARY is not built")
class Scaling(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="zarvo_scaling_")
        cls.home = os.path.join(cls.folder, "srv")
        cls.tls = os.path.join(cls.folder, "tls")
        cls.ports = {name: str(free_port()) for name in DOC_PORTS}
        cls.tls_port = free_port()
        cls.plain_port = free_port()
        cls.processes = {}
        cls.outputs = {}
        cls.helpers = []
        try:
            cls.set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def set_up(cls):
        cls.nginx_prefix = os.path.join(cls.folder, "nginx")
        os.makedirs(os.path.join(cls.nginx_prefix, "conf.d"))
        cls.run_block("# The shared web root and a working folder for each instance.")
        cls.run_block("# Dynamic DNS in the first instance only.")
        cls.run_block("# A certificate of the site's own, for a first try.")
        cls.root = os.path.join(cls.home, "WWW")
        cls.big = random.Random(19).randbytes(BIG_SIZE)
        with open(os.path.join(cls.root, "BIG.BIN"), "wb") as big:
            big.write(cls.big)
        for folder in range(LIVE_FOLDERS):
            for number in range(LIVE_FILES):
                cls.touch_live(folder, number)
        cls.configs = {port: read_file(cls.instance_path(port, "zarvo.cfg"))
                       for port in DOC_PORTS[:4]}

        # The first instance's dynamic-DNS services, on loopback.
        services = DynamicDnsServices()
        cls.helpers.append(services)
        cls.update_server = services.update_server
        services.check_server.reply = check_page(NEW_ADDRESS)
        services.update_server.reply = good_update(NEW_ADDRESS)
        cls.dyndns_environment = services.environment()
        for port in DOC_PORTS[:4]:
            cls.start_instance(port)
        cls.wait_for_line(DOC_PORTS[0], "Dynamic IP retrieved:")
        for port in DOC_PORTS[:4]:
            wait_listening(int(cls.ports[port]))

        with open(os.path.join(cls.nginx_prefix, "conf.d", "zarvo.conf"), "w") as site:
            site.write(cls.site_configuration())
        with open(os.path.join(cls.nginx_prefix, "nginx.conf"), "w") as main:
            main.write(cls.main_configuration())
        cls.run_block("# nginx takes the new configuration.", reload=False)
        cls.nginx_output = open(os.path.join(cls.folder, "nginx.out"), "wb")
        cls.nginx = subprocess.Popen(cls.nginx_command(), stdin=subprocess.DEVNULL,
                                     stdout=cls.nginx_output, stderr=subprocess.STDOUT)
        wait_listening(cls.tls_port)
        cls.context = ssl.create_default_context(cafile=os.path.join(cls.tls, "site.crt"))

    @classmethod
    def tearDownClass(cls):
        nginx = getattr(cls, "nginx", None)
        if nginx is not None and nginx.poll() is None:
            nginx.send_signal(signal.SIGQUIT)
            try:
                nginx.wait(timeout=10)
            except subprocess.TimeoutExpired:
                nginx.kill()
                nginx.wait(timeout=10)
        for port in list(cls.processes):
            cls.kill_instance(port)
        for helper in cls.helpers:
            helper.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    # --- the document's blocks, made this test's -------------------------------------------

    @classmethod
    def made_ours(cls, text):
        text = text.replace("/srv/zarvo", cls.home).replace("/etc/nginx/zarvo", cls.tls)
        text = text.replace("/usr/local/bin/zarvo", BINARY)
        return re.sub(r"\b(%s)\b" % "|".join(DOC_PORTS), lambda m: cls.ports[m.group(1)], text)

    @classmethod
    def nginx_command(cls, *arguments):
        return [NGINX, "-p", cls.nginx_prefix + "/",
                "-c", os.path.join(cls.nginx_prefix, "nginx.conf"),
                "-e", os.path.join(cls.nginx_prefix, "error.log"), *arguments]

    @classmethod
    def run_block(cls, first_line, reload=True):
        script = cls.made_ours(document_block(first_line))
        ours = " ".join("'%s'" % part for part in cls.nginx_command())
        script = script.replace("nginx -t", ours + " -t")
        script = script.replace("nginx -s reload", ours + " -s reload" if reload else "true")
        run = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=SOURCE,
                             capture_output=True, timeout=60)
        if run.returncode != 0:
            raise AssertionError("%r failed: %s" % (first_line, (run.stdout + run.stderr).decode()))

    @classmethod
    def site_configuration(cls):
        site = cls.made_ours(document_block(SITE_BLOCK))
        return on_loopback(site, cls.tls_port, cls.plain_port)

    @classmethod
    def main_configuration(cls):
        prefix = cls.nginx_prefix
        lines = ["daemon off;", "worker_processes 2;", "pid %s/nginx.pid;" % prefix,
                 "error_log %s/error.log warn;" % prefix]
        if os.geteuid() == 0:
            # Workers of the test's own user, for its temporary folder.
            lines.append("user root;")
        lines += ["events { worker_connections 512; }", "http {",
                  "    access_log %s/access.log;" % prefix]
        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            lines.append("    %s_temp_path %s/%s_temp;" % (kind, prefix, kind))
        lines += ["    include %s/conf.d/*.conf;" % prefix, "}", ""]
        return "\n".join(lines)

    # --- the instances ---------------------------------------------------------------------

    @classmethod
    def instance_path(cls, port, *parts):
        return os.path.join(cls.home, cls.ports[port], *parts)

    @classmethod
    def start_instance(cls, port):
        unit = cls.made_ours(document_block("[Unit]"))
        settings = unit_settings(unit, cls.ports[port])
        environment = {name: value for name, value in os.environ.items()
                       if not name.startswith(("NETKERN", "PC_", "ZARVO_"))}
        environment.update(settings["Environment"])
        environment["NETKERN_DNS"] = "none"
        # The pause after each slice of a file protects nothing on this host and would make the
        # load last a minute; without it every check stays as it is.
        environment["PC_WAIT_LIMIT"] = "0"
        if port == DOC_PORTS[0]:
            environment.update(cls.dyndns_environment)
        output = open(os.path.join(cls.folder, "instance-%s.out" % port), "wb")
        cls.outputs[port] = output
        cls.processes[port] = subprocess.Popen(
            [settings["ExecStart"]], cwd=settings["WorkingDirectory"], env=environment,
            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)

    @classmethod
    def output_of(cls, port):
        return read_file(cls.outputs[port].name).decode("utf-8", "replace")

    @classmethod
    def wait_for_line(cls, port, start):
        deadline = time.monotonic() + STARTUP_LIMIT_S * 2
        while time.monotonic() < deadline:
            if any(line.startswith(start) for line in cls.output_of(port).splitlines()):
                return
            if cls.processes[port].poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError("no line %r from %s: %s" % (start, port, cls.output_of(port)))

    @classmethod
    def stop_instance(cls, port):
        """What `systemctl stop` does: SIGTERM, and the server ends by itself with exit code 0."""
        process = cls.processes.pop(port)
        process.send_signal(signal.SIGTERM)
        code = process.wait(timeout=EXCHANGE_LIMIT_S)
        cls.outputs[port].close()
        return code

    @classmethod
    def kill_instance(cls, port):
        process = cls.processes.pop(port)
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)
        cls.outputs[port].close()

    @classmethod
    def log_of(cls, port):
        return read_file(cls.instance_path(port, "zarvo.log")).decode("latin-1")

    # --- the site's changing folders -------------------------------------------------------

    @classmethod
    def live_name(cls, number):
        return "F%04d_A_PAGE_WITH_A_RATHER_LONG_NAME.HTM" % number

    @classmethod
    def touch_live(cls, folder, number):
        path = os.path.join(cls.root, "LIVE%d" % folder, cls.live_name(number))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as page:
            page.write(b"<html>%d</html>" % number)

    # --- clients ---------------------------------------------------------------------------

    def connection(self):
        return SiteConnection(SITE_NAME, self.tls_port, timeout=EXCHANGE_LIMIT_S,
                              context=self.context)

    @staticmethod
    def ask(connection, method, path, marker, host=SITE_NAME, body=None):
        headers = {"Host": host, "X-Scaling-Request": marker}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        connection.request(method, path, body=body, headers=headers)
        answer = connection.getresponse()
        data = answer.read()
        return answer.status, answer.getheader("Content-Length"), data

    def check_answer(self, kind, argument, marker, answer):
        status, length, body = answer
        self.assertEqual(length, str(len(body)), (kind, argument))
        if kind == "page":
            path, host, expected = argument
            self.assertEqual((status, body), (200, expected), (kind, path, host))
        elif kind == "big":
            self.assertEqual(status, 200)
            self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(self.big).digest())
        elif kind == "missing":
            self.assertEqual((status, body), (404, b""), argument)
        elif kind == "cgi":
            data = argument.encode()
            self.assertEqual(status, 200, body[:300])
            self.assertIn(
                b"<h2>Standard input (%d bytes)</h2>\r\n<pre>%s</pre>" % (len(data), data), body)
            self.assertIn(b"<tr><th>REQUEST_METHOD</th><td><code>POST</code></td></tr>", body)
            self.assertIn(b"<tr><th>CONTENT_LENGTH</th><td><code>%d</code></td></tr>" % len(data),
                          body)
            self.assertTrue(body.endswith(b"</body></html>\r\n"), body[-100:])
            # No other client's data: the only marker in the page is this request's, in the data
            # and in its one field.
            self.assertEqual(MARKER.findall(body), [marker.encode()] * 2)
        elif kind == "listing":
            self.assertEqual(status, 200)
            names = well_formed_listing(body, argument)
            self.assertIsNotNone(names, "a cut or mixed listing page of %d bytes: ...%r" % (
                len(body), body[-120:]))
            for name in names:
                self.assertTrue(name == "LISTDIR.HTM" or re.fullmatch(r"F\d{4}_\w+\.HTM", name),
                                name)
        else:
            raise AssertionError(kind)

    def request_plan(self, run, client, count):
        pages = [("/", SITE_NAME, "INDEX.HTM"), ("/ABOUT.HTM", SITE_NAME, "ABOUT.HTM"),
                 ("/NEWS.HTM", SITE_NAME, "NEWS.HTM"), ("/LOGO.PNG", SITE_NAME, "LOGO.PNG"),
                 ("/DOCS/FAQ.HTM", SITE_NAME, "DOCS/FAQ.HTM"),
                 ("/", "alpha.zarvo.test", "ALPHA/INDEX.HTM"),
                 ("/", "beta.zarvo.test", "BETA/INDEX.HTM")]
        chooser = random.Random(run * 100 + client)
        plan = []
        for number in range(count):
            marker = "r%02dc%02dn%04dx%08x" % (run, client, number, chooser.getrandbits(32))
            roll = chooser.random()
            if roll < 0.30:
                path, host, name = chooser.choice(pages)
                expected = read_file(os.path.join(SOURCE, "example", "WWW", name))
                plan.append(("page", (path, host, expected), marker, "GET", path, host, None))
            elif roll < 0.325:
                plan.append(("big", None, marker, "GET", "/BIG.BIN", SITE_NAME, None))
            elif roll < 0.45:
                path = "/MISSING%d.HTM" % number
                plan.append(("missing", path, marker, "GET", path, SITE_NAME, None))
            elif roll < 0.72:
                data = "token=" + marker
                plan.append(("cgi", data, marker, "POST", "/cgi_bin/FORM", SITE_NAME, data))
            else:
                folder = chooser.randrange(LIVE_FOLDERS)
                heading = (self.root.replace("/", "\\") + "\\LIVE%d\\" % folder).encode()
                plan.append(("listing", heading, marker, "GET", "/LIVE%d/" % folder, SITE_NAME,
                             None))
        return plan

    def run_clients(self, count_per_client, limit_s):
        """Every client's plan over a kept connection to nginx; the markers sent, in order."""
        type(self).runs = getattr(type(self), "runs", 0) + 1
        run = self.runs
        failures = []
        sent = []
        lock = threading.Lock()
        deadline = time.monotonic() + limit_s

        def client(number):
            connection = self.connection()
            try:
                for kind, argument, marker, method, path, host, body in self.request_plan(
                        run, number, count_per_client):
                    if time.monotonic() > deadline:
                        raise AssertionError("the load ran past %d s" % limit_s)
                    with lock:
                        sent.append(marker)
                    try:
                        try:
                            answer = self.ask(connection, method, path, marker, host,
                                              body.encode() if body else None)
                        except (http.client.RemoteDisconnected, ssl.SSLEOFError):
                            # A connection that nginx closed meanwhile (a reload ends its old
                            # workers' idle connections, also one whose handshake had not
                            # begun): asked again on a new one, as clients do.
                            connection.close()
                            connection = self.connection()
                            answer = self.ask(connection, method, path, marker, host,
                                              body.encode() if body else None)
                        self.check_answer(kind, argument, marker, answer)
                    except (AssertionError, OSError, http.client.HTTPException) as error:
                        with lock:
                            failures.append("%s %s %s: %s" % (marker, method, path, error))
                        connection.close()
                        connection = self.connection()
            finally:
                connection.close()

        threads = [threading.Thread(target=client, args=(number,)) for number in range(CLIENTS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=limit_s + EXCHANGE_LIMIT_S)
        self.assertFalse(any(thread.is_alive() for thread in threads), "clients still running")
        self.assertEqual(failures, [], "%d of %d answers wrong" % (len(failures), len(sent)))
        return sent

    def markers_in_logs(self, ports):
        return {port: re.findall(r"X-Scaling-Request: (\w+)", self.log_of(port)) for port in ports}

    # --- the tests -------------------------------------------------------------------------

    def test_01_the_unit_verifies(self):
        if not SYSTEMD_ANALYZE:
            self.skipTest("systemd-analyze is not installed")
        units = os.path.join(self.folder, "units")
        os.makedirs(units)
        with open(os.path.join(units, "zarvo@.service"), "w") as unit:
            unit.write(self.made_ours(document_block("[Unit]")))
        run = subprocess.run([SYSTEMD_ANALYZE, "verify",
                              os.path.join(units, "zarvo@%s.service" % self.ports["8081"])],
                             capture_output=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, b""))

    def test_02_a_mixed_load_is_answered_whole_by_every_instance_alike(self):
        running = threading.Event()
        running.set()

        def change_the_folders():
            changer = random.Random(7)
            present = [set(range(LIVE_FILES)) for _ in range(LIVE_FOLDERS)]
            while running.is_set():
                folder = changer.randrange(LIVE_FOLDERS)
                number = changer.randrange(LIVE_FILES + 40)
                if number in present[folder]:
                    os.remove(os.path.join(self.root, "LIVE%d" % folder, self.live_name(number)))
                    present[folder].discard(number)
                else:
                    self.touch_live(folder, number)
                    present[folder].add(number)
                time.sleep(0.002)

        changer = threading.Thread(target=change_the_folders)
        changer.start()
        began = time.monotonic()
        try:
            sent = self.run_clients(REQUESTS // CLIENTS, LOAD_LIMIT_S)
        finally:
            running.clear()
            changer.join(timeout=10)
        print("\n%d requests in %.1f s" % (len(sent), time.monotonic() - began), file=sys.stderr)
        self.assertEqual(len(sent), REQUESTS)

        # Each request is in the log of the one instance that answered it, once; every instance
        # answered its share.
        logs = self.markers_in_logs(DOC_PORTS[:4])
        every = [marker for markers in logs.values() for marker in markers]
        self.assertEqual(sorted(every), sorted(sent))
        shares = {port: len(markers) for port, markers in logs.items()}
        print("answered by each instance: %s" % shares, file=sys.stderr)
        for port, markers in logs.items():
            self.assertGreater(len(markers), REQUESTS // 40, port)
            # The screen's lines name the proxy as the client.
            lines = [line for line in self.output_of(port).splitlines() if "127.0.0.1" in line]
            self.assertGreaterEqual(len(lines), len(markers), port)
            # Its own exchange files, holding one of the requests it answered.
            data = read_file(self.instance_path(port, "cgi_bin", "cgi_in.dat")).decode()
            self.assertIn(re.search(r"token=(\w+)", data).group(1), markers)
        # The host name of each virtual host reached the instances as the client sent it.
        self.assertTrue(any("Host: alpha.zarvo.test" in self.log_of(port) for port in logs))
        # No listing was left under a name of its own.
        leftovers = [name for folder, _, names in os.walk(self.root) for name in names
                     if name.startswith(".")]
        self.assertEqual(leftovers, [])

    def test_03_dynamic_dns_ran_in_the_first_instance_only(self):
        self.assertEqual(len(self.update_server.requests), 1)
        first = read_file(self.instance_path("8081", "zarvo.cfg"))
        self.assertIn(b"\r\ndynip=%s\r\n" % NEW_ADDRESS.encode(), first)
        for port in DOC_PORTS[1:4]:
            self.assertEqual(read_file(self.instance_path(port, "zarvo.cfg")), self.configs[port])
            self.assertNotIn("Dynamic IP", self.output_of(port))

    def test_04_the_plain_port_sends_clients_to_tls(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.plain_port,
                                                timeout=EXCHANGE_LIMIT_S)
        self.addCleanup(connection.close)
        connection.request("GET", "/NEWS.HTM", headers={"Host": SITE_NAME})
        answer = connection.getresponse()
        answer.read()
        self.assertEqual((answer.status, answer.getheader("Location")),
                         (301, "https://%s/NEWS.HTM" % SITE_NAME))

    def test_05_http2_reaches_the_instances(self):
        curl = shutil.which("curl")
        if not curl:
            self.skipTest("curl is not installed")
        run = subprocess.run(
            [curl, "--silent", "--show-error", "--noproxy", "*", "--http2",
             "--cacert", os.path.join(self.tls, "site.crt"),
             "--resolve", "%s:%d:127.0.0.1" % (SITE_NAME, self.tls_port),
             "--write-out", "\n%{http_version}",
             "https://%s:%d/ABOUT.HTM" % (SITE_NAME, self.tls_port)],
            capture_output=True, timeout=EXCHANGE_LIMIT_S)
        if b"does not support HTTP2" in run.stderr:
            self.skipTest("curl speaks no HTTP/2")
        body, _, version = run.stdout.rpartition(b"\n")
        self.assertEqual((run.returncode, version, body + b""),
                         (0, b"2", read_file(os.path.join(SOURCE, "example", "WWW", "ABOUT.HTM"))))

    def test_06_a_stopped_instance_costs_no_request(self):
        stopped = DOC_PORTS[3]
        before = len(self.markers_in_logs([stopped])[stopped])
        self.assertEqual(self.stop_instance(stopped), 0)
        self.assertIn(TERMINATED, self.output_of(stopped))
        try:
            sent = self.run_clients(8, 60)
            self.assertEqual(len(self.markers_in_logs([stopped])[stopped]), before)
            logs = self.markers_in_logs(DOC_PORTS[:3])
            self.assertTrue(set(sent) <= {m for markers in logs.values() for m in markers})
        finally:
            self.start_instance(stopped)
            wait_listening(int(self.ports[stopped]))

    def test_07_an_instance_is_added_and_removed(self):
        added = DOC_PORTS[4]
        self.run_block("# A fifth instance.")
        self.start_instance(added)
        wait_listening(int(self.ports[added]))
        with open(DOCUMENT, encoding="utf-8") as document:
            line = re.search(r"add `(server 127\.0\.0\.1:8085[^`]*)`", document.read()).group(1)
        site_path = os.path.join(self.nginx_prefix, "conf.d", "zarvo.conf")
        site = read_file(site_path).decode()
        last = "fail_timeout=10s;\n}"
        with_added = site.replace(last, "fail_timeout=10s;\n    %s\n}" % self.made_ours(line), 1)
        self.assertNotEqual(with_added, site)
        with open(site_path, "w") as out:
            out.write(with_added)
        self.run_block("# nginx takes the new configuration.")

        # Requests reach the new instance within a bounded number.
        deadline = time.monotonic() + 60
        while not self.markers_in_logs([added])[added]:
            self.assertLess(time.monotonic(), deadline, "no request reached the new instance")
            self.run_clients(2, 60)

        with open(site_path, "w") as out:
            out.write(site)
        self.run_block("# nginx takes the new configuration.")
        deadline = time.monotonic() + 60
        while "worker process is shutting down" in subprocess.run(
                ["ps", "-e", "-o", "args"], capture_output=True, text=True).stdout:
            self.assertLess(time.monotonic(), deadline, "nginx's old workers do not end")
            time.sleep(0.1)
        self.assertEqual(self.stop_instance(added), 0)
        before = len(self.log_of(added))
        self.run_clients(4, 60)
        self.assertEqual(len(self.log_of(added)), before)


if __name__ == "__main__":
    missing = [name for name, path in (("nginx", NGINX), ("openssl", OPENSSL)) if not path]
    if missing and BINARY and os.path.exists(BINARY):
        # CTest counts exit code 77 as skipped.
        print("SKIP: %s not installed (apt-get install nginx openssl)" % " and ".join(missing))
        raise SystemExit(77)
    unittest.main()
