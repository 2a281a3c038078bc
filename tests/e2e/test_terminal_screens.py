"""zarvo's status screen and ping's line in a real terminal: each runs in a tmux pane, as a user
would run it from a shell, and the test reads the pane with capture-pane.

The pane holds a shell of its own (its own tmux server on a socket in a temporary folder, no
configuration file). A launcher script records the terminal's modes with `stty -g` before and
after the program, and its exit code. The checks: what the screen shows (with -e also the
escape sequences, which must all be colour changes of the renderer's own: no byte that a
client sent reaches the terminal raw), and after ESC the terminal as it was before: the same
modes, the main screen, the cursor shown, the prompt back below the program's last lines.
Loopback only; every wait is bounded and the tmux server is ended whatever happens.
"""

import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from zarvo_e2e import free_port, pings_loopback, read_to_close

SOURCE_DIR = os.environ.get("ZARVO_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("ZARVO_BUILD_DIR", "")
ZARVO = os.environ.get("ZARVO_BINARY") or os.path.join(BUILD_DIR, "server", "zarvo")
PING = os.environ.get("PING_BINARY") or os.path.join(BUILD_DIR, "ping", "ping")
TMUX = shutil.which("tmux")
NO_TMUX = "tmux is not installed (Debian's package \"tmux\"; .ci/run installs it)"

WAIT_LIMIT_S = 15
# A break ends any wait within a tick; this bound leaves room for a loaded machine (ping's wait
# for a name server is 10 s).
BREAK_LIMIT_S = 2
TERMINATED = "ZARVO WEB SERVER terminated"
PROMPT = "READY$ "
COLUMNS, ROWS = 80, 25
# Only colour and attribute changes reach a capture: anything else there is a stray byte.
SGR = re.compile(r"\x1b\[[0-9;]*m")
CONTROL = re.compile(r"[\x00-\x09\x0b-\x1f\x7f]")
# The terminal's state as tmux keeps it for the pane.
MODE_FLAGS = ["alternate_on", "cursor_flag", "insert_flag", "keypad_cursor_flag", "keypad_flag",
              "mouse_any_flag", "mouse_button_flag", "mouse_standard_flag", "mouse_sgr_flag",
              "origin_flag", "wrap_flag", "scroll_region_upper", "scroll_region_lower",
              "pane_title"]


class Pane:
    """One tmux server of the test's own, with one pane (80 x 25 unless given) running a plain
    shell."""

    def __init__(self, folder, columns=COLUMNS, rows=ROWS):
        self.folder = folder
        # A server of another size has a socket of its own: one just ended may still hold its
        # socket.
        self.socket = os.path.join(folder, "tmux.sock" if (columns, rows) == (COLUMNS, ROWS)
                                   else "tmux-%dx%d.sock" % (columns, rows))
        shell = ["env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + folder,
                 "TERM=screen", "LANG=C.UTF-8", "PS1=" + PROMPT,
                 "bash", "--norc", "--noprofile", "-i"]
        self.tmux("new-session", "-d", "-s", "e2e", "-x", str(columns), "-y", str(rows),
                  "-c", folder, "--", *shell)
        self.wait_for(lambda: self.capture().startswith(PROMPT.strip()), "shell prompt")

    def tmux(self, *arguments):
        environment = dict(os.environ, LANG="C.UTF-8")
        environment.pop("TMUX", None)
        done = subprocess.run([TMUX, "-u", "-f", "/dev/null", "-S", self.socket, *arguments],
                              env=environment, capture_output=True, timeout=WAIT_LIMIT_S)
        if done.returncode != 0:
            raise AssertionError("tmux %s: %s" % (arguments[0], done.stderr.decode()))
        return done.stdout.decode("utf-8")

    def capture(self, escapes=False):
        return self.tmux("capture-pane", "-p", *(["-e"] if escapes else []), "-t", "e2e")

    def history(self):
        """The pane's rows with the lines scrolled off above them."""
        return self.tmux("capture-pane", "-p", "-S", "-", "-t", "e2e")

    def rows(self):
        return self.capture().split("\n")[:ROWS]

    def modes(self):
        text = self.tmux("display-message", "-p", "-t", "e2e",
                         "\t".join("#{%s}" % flag for flag in MODE_FLAGS))
        return dict(zip(MODE_FLAGS, text.rstrip("\n").split("\t")))

    def cursor(self):
        x, y = self.tmux("display-message", "-p", "-t", "e2e", "#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def type_line(self, line):
        self.tmux("send-keys", "-t", "e2e", "-l", line)
        self.tmux("send-keys", "-t", "e2e", "Enter")

    def press(self, key):
        self.tmux("send-keys", "-t", "e2e", key)

    def type(self, text):
        self.tmux("send-keys", "-t", "e2e", "-l", text)

    def wait_for(self, condition, what):
        deadline = time.monotonic() + WAIT_LIMIT_S
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError("no %s in the pane:\n%s" % (what, self.capture()))
            time.sleep(0.1)

    def resize(self, columns, rows):
        """The terminal gets a new size, as when its window is resized: the program gets
        SIGWINCH."""
        self.tmux("resize-window", "-t", "e2e", "-x", str(columns), "-y", str(rows))

    def kill(self):
        subprocess.run([TMUX, "-S", self.socket, "kill-server"], capture_output=True,
                       timeout=WAIT_LIMIT_S)


@unittest.skipUnless(TMUX, NO_TMUX)
class TerminalTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zarvo_tty_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.pane = Pane(self.folder)
        self.addCleanup(lambda: self.pane.kill())

    def use_pane(self, columns, rows):
        """A pane of another size in place of the 80 x 25 one."""
        first = self.pane
        self.pane = Pane(self.folder, columns, rows)
        first.kill()

    def write_launcher(self, environment, command):
        """A script that runs the command with the environment, between two `stty -g`. A
        Ctrl-C typed in the pane reaches the script too; its trap lets it go on to the end."""
        path = os.path.join(self.folder, "run.sh")
        settings = " ".join("%s=%s" % (name, shlex.quote(value))
                            for name, value in environment.items())
        with open(path, "w") as script:
            script.write("#!/bin/sh\ntrap : INT\nstty -g > stty.before\n%s %s\necho $? > exit.txt\n"
                         "stty -g > stty.after\n" % (settings, command))
        os.chmod(path, 0o755)

    def read(self, name):
        with open(os.path.join(self.folder, name)) as file:
            return file.read()

    def start(self):
        """Clears the pane, notes the terminal as it is, and starts the launcher."""
        for name in ("stty.before", "stty.after", "exit.txt"):
            if os.path.exists(os.path.join(self.folder, name)):
                os.remove(os.path.join(self.folder, name))
        self.pane.type_line("clear")
        self.pane.wait_for(lambda: self.pane.capture().strip() == PROMPT.strip(), "clear pane")
        before = {"modes": self.pane.modes(), "prompt": self.pane.capture(escapes=True)}
        self.pane.type_line("./run.sh")
        return before

    def wait_for_end(self):
        self.pane.wait_for(lambda: os.path.exists(os.path.join(self.folder, "stty.after")),
                           "end of the program")
        self.pane.wait_for(lambda: self.pane.capture().rstrip().endswith(PROMPT.strip()),
                           "prompt after the program")

    def assert_terminal_as_before(self, before):
        """The modes, the terminal settings and a clean prompt as before the program ran."""
        self.assertEqual(self.pane.modes(), before["modes"])
        self.assertEqual(self.read("stty.before"), self.read("stty.after"))
        # The prompt is the last line, drawn in the terminal's own colours, the cursor after it.
        lines = self.pane.capture(escapes=True).rstrip("\n").split("\n")
        self.assertEqual(lines[-1].rstrip(), before["prompt"].strip())
        self.assertEqual(self.pane.cursor(), (len(PROMPT), len(lines) - 1))
        # Typing echoes again on the prompt's line, and Enter runs the line.
        self.pane.type_line("echo typed")
        self.pane.wait_for(lambda: self.pane.capture().rstrip().endswith(
            PROMPT + "echo typed\ntyped\n" + PROMPT.strip()), "typed line and its output")

    def assert_no_stray_bytes(self, plain, with_escapes):
        self.assertIsNone(CONTROL.search(plain), repr(plain))
        self.assertNotIn("\x1b", SGR.sub("", with_escapes), repr(with_escapes))


@unittest.skipUnless(os.path.exists(ZARVO), "ZARVO_BINARY is not built")
class ZarvoStatusScreen(TerminalTest):
    def launch(self):
        """zarvo in a copy of the example site, its process id in "zarvo.pid"; returns the port
        and the terminal as it was before, once the status screen shows."""
        port = free_port()
        site = os.path.join(self.folder, "site")
        if not os.path.exists(site):
            shutil.copytree(os.path.join(SOURCE_DIR, "example"), site)
        self.write_launcher({
            "NETKERN_LISTEN": "127.0.0.1", "NETKERN_LISTEN_PORTS": "80=%d" % port,
            "NETKERN_ADDRESS": "127.0.0.1", "NETKERN_NETMASK": "255.0.0.0",
            "NETKERN_GATEWAY": "127.0.0.1", "NETKERN_DNS": "none", "PC_SCREEN": "tty",
            "QUERY_STRING": "-", "REQUEST_METHOD": "-", "CONTENT_LENGTH": "-",
            # A sanitizer build leaves a crash to the program's own handler, as a plain one does.
            "ASAN_OPTIONS": "handle_segv=0",
        }, "sh -c 'cd site && echo $$ > ../zarvo.pid && exec %s'" % shlex.quote(ZARVO))
        before = self.start()
        self.pane.wait_for(lambda: "Press ESC to Quit" in self.pane.capture(), "status screen")
        self.assertEqual(self.pane.modes()["alternate_on"], "1")
        return port, before

    def test_status_screen_with_two_requests_then_esc(self):
        port, before = self.launch()

        # The first request is plain; the second carries escape sequences and a bell in its
        # path and host, which the screen must show as glyphs: a title change, a clear, a
        # colour and a blink that the terminal must never see.
        first = self.exchange(port, b"GET / HTTP/1.1\r\nHost: e2e.test\r\n\r\n")
        self.assertTrue(first.startswith(b"HTTP/1.1 200 OK\r\n"), first[:100])
        second = self.exchange(
            port, b"GET /\x1b]2;PWNED\x07\x1b[2J\x1b[31mX.HTM HTTP/1.1\r\nHost: a\x1b[5mb\r\n\r\n")
        self.assertTrue(second.startswith(b"HTTP/1.1 404 NOT FOUND\r\n"), second[:100])
        self.pane.wait_for(lambda: re.search(r"^│   2 ", self.pane.capture(), re.M),
                           "second request line")

        rows = self.pane.rows()
        self.assertRegex(rows[0], r"^ IP:127\.0\.0\.1 +NETMASK: 255\.0\.0\.0 +GATEWAY: 127\.0\.0\.1"
                         r" +Port:80 *$")
        self.assertRegex(rows[1], r"^┌─+ THE ZARVO WEB SERVER ─+┐$")
        self.assertRegex(rows[2], r"^│  Nr Time      C IP of Request  Domain +Size +URL +│$")
        self.assertRegex(rows[3], r"^│   1 \d\d:\d\d:\d\d  \d 127\.0\.0\.1 e2e\.test +\d+ "
                         r"WWW\\INDEX\.HTM +│$")
        # ESC is the glyph ← (code page 437's 0x1B).
        self.assertRegex(rows[4], r"^│   2 \d\d:\d\d:\d\d  \d 127\.0\.0\.1 a←\[5mb +0 "
                         r"WWW\\←\]2;PWNED.←\[2J←\[31 *│$")
        for row in rows[5:24]:
            self.assertEqual(row, "│" + " " * (COLUMNS - 2) + "│")
        self.assertEqual(rows[24].rstrip(), "  Press ESC to Quit")
        for row in rows[1:24]:
            self.assertEqual(len(row), COLUMNS, repr(row))
        self.assert_no_stray_bytes(self.pane.capture(), self.pane.capture(escapes=True))
        modes = self.pane.modes()
        self.assertEqual(modes["alternate_on"], "1")
        self.assertNotEqual(modes["pane_title"], "PWNED")

        self.pane.press("Escape")
        self.wait_for_end()
        self.assertEqual(self.read("exit.txt").strip(), "0")
        # The screen's last rows stay readable above the prompt, as plain text.
        shown = self.pane.capture()
        self.assertIn("ZARVO WEB SERVER terminated", shown)
        self.assertIn("│   1 ", shown)
        self.assert_no_stray_bytes(shown, self.pane.capture(escapes=True))
        self.assert_terminal_as_before(before)

    def test_terminal_comes_back_however_it_ends(self):
        # A break typed or sent ends it through its exit path; a crash gives the terminal back
        # from the signal handler.
        endings = [("Ctrl-C", "C-c", 0), ("SIGTERM", signal.SIGTERM, 0),
                   ("SIGHUP", signal.SIGHUP, 0), ("SIGSEGV", signal.SIGSEGV, 128 + signal.SIGSEGV)]
        for name, how, exit_code in endings:
            with self.subTest(name):
                _, before = self.launch()
                if isinstance(how, str):
                    self.pane.press(how)
                else:
                    os.kill(int(self.read("zarvo.pid")), how)
                self.wait_for_end()
                self.assertEqual(self.read("exit.txt").strip(), str(exit_code))
                if exit_code == 0:
                    self.assertIn("ZARVO WEB SERVER terminated", self.pane.capture())
                self.assert_terminal_as_before(before)

    def test_smaller_and_larger_terminals_and_resizes(self):
        # 80 x 24: the bottom bar and the newest request lines stay, the top row goes. Enough
        # requests to scroll the screen show that the newest stays visible.
        self.use_pane(80, 24)
        port, before = self.launch()
        url_line = 'zarvo: serving "%s" at http://127.0.0.1:%d/' % (
            os.path.realpath(os.path.join(self.folder, "site")), port)
        for number in range(1, 24):
            answer = self.exchange(port, b"GET / HTTP/1.1\r\nHost: n%d.test\r\n\r\n" % number)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
        newest = re.compile(r"^│  23 .* n23\.test ", re.M)
        self.pane.wait_for(lambda: newest.search(self.pane.capture()), "request line 23")

        def rows():
            return self.pane.capture().rstrip("\n").split("\n")

        shown = rows()
        self.assertEqual(len(shown), 24)
        self.assertEqual(shown[23].rstrip(), "  Press ESC to Quit")
        self.assertRegex(shown[22], r"^│  23 \d\d:\d\d:\d\d  \d 127\.0\.0\.1 n23\.test ")
        self.assertRegex(shown[0], r"^┌─+ THE ZARVO WEB SERVER ─+┐$")  # row 2 of 25

        # Resized to 100 x 30: the whole screen at the top left, the top line back.
        self.pane.resize(100, 30)
        self.pane.wait_for(lambda: rows()[0].startswith(" IP:127.0.0.1"), "top line after resize")
        shown = rows()
        self.assertEqual(shown[24].rstrip(), "  Press ESC to Quit")
        self.assertRegex(shown[23], r"^│  23 ")
        for row in shown[1:24]:
            self.assertEqual(len(row), COLUMNS, repr(row))
        self.assertEqual(len(shown), 25)  # rows 26 to 30 and columns past 80 stay blank

        # And back to 80 x 24: the bottom bar is in the last row again.
        self.pane.resize(80, 24)
        self.pane.wait_for(lambda: rows()[-1].rstrip() == "  Press ESC to Quit" and
                           len(self.pane.capture().split("\n")) <= 25, "bottom bar at 80 x 24")
        self.assert_no_stray_bytes(self.pane.capture(), self.pane.capture(escapes=True))

        self.pane.press("Escape")
        self.wait_for_end()
        self.assertEqual(self.read("exit.txt").strip(), "0")
        # The line that says where it answered was written before the drawn screen and stays
        # above its last rows once the terminal is back.
        history = self.pane.history()
        self.assertIn(url_line + "\n", history)
        self.assertLess(history.rindex(url_line), history.rindex(TERMINATED))
        self.assert_terminal_as_before(before)

    @staticmethod
    def exchange(port, request):
        """One request on a new connection; the answer, once the server has closed it."""
        deadline = time.monotonic() + WAIT_LIMIT_S
        while True:
            try:
                client = socket.create_connection(("127.0.0.1", port), timeout=WAIT_LIMIT_S)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        with client:
            client.sendall(request)
            return read_to_close(client)


REPLY = re.compile(r"^127\.0\.0\.1      id= *\d+ rtt = +[\d.]+ period = +(\d+)$", re.M)
# Echo requests that other programs send to 127.0.0.1 reach a raw socket too: each is a line of
# its own.
OTHER_ICMP = re.compile(r"^ICMP 127\.0\.0\.1 ", re.M)


@unittest.skipUnless(os.path.exists(PING), "the ping binary is not built")
@pings_loopback
class PingLine(TerminalTest):
    def last_period(self):
        periods = REPLY.findall(self.pane.capture())
        return int(periods[-1]) if periods else None

    def test_echoes_with_period_keys_then_esc(self):
        # The pane's shell has a bare environment: none of ping's settings are set.
        self.write_launcher({"NETKERN_DNS": "none", "NETKERN_DOMAIN": "", "PC_SCREEN": "tty"},
                            shlex.quote(PING) + " 127.0.0.1")
        before = self.start()
        refused = "Error - the ICMP session could not be opened"
        self.pane.wait_for(lambda: self.last_period() == 1000 or refused in self.pane.capture(),
                           "first reply")
        if refused in self.pane.capture():
            self.skipTest("the driver cannot open an ICMP socket here (no CAP_NET_RAW and no "
                          "unprivileged ICMP socket for this group)")

        # Each key changes the period by the eighth root of 2; the reply line shows it.
        for key, period in (("+", 1091), ("+", 1189), ("-", 1091)):
            self.pane.type(key)
            self.pane.wait_for(lambda: self.last_period() == period,
                               "reply with period %d" % period)
        # Other programs' echo requests may have scrolled the start off the pane.
        shown = self.pane.history()
        rows = shown[shown.rindex(PROMPT + "./run.sh"):].rstrip("\n").split("\n")
        self.assertEqual(rows[:3], [PROMPT + "./run.sh", "PING - ICMP echo utility",
                                    "Trying 127.0.0.1"])
        for row in rows[3:]:
            self.assertTrue(REPLY.match(row) or OTHER_ICMP.match(row), repr(row))
        # Plain lines on the main screen: no colour, no cursor movement drawn, keys not echoed.
        self.assertEqual(self.pane.modes()["alternate_on"], "0")
        self.assertNotIn("\x1b", self.pane.capture(escapes=True))
        self.assertNotIn("+", self.pane.capture())
        self.assertIsNone(CONTROL.search(self.pane.capture()))

        self.pane.press("Escape")
        self.wait_for_end()
        self.assertEqual(self.read("exit.txt").strip(), "0")
        # The last reply line stays, the prompt comes on the line below it; after another
        # program's echo request, whose line ends in a line end, ESC's line end leaves a blank.
        rows = self.pane.capture().rstrip("\n").split("\n")
        self.assertTrue(REPLY.match(rows[-2]) or (rows[-2] == "" and OTHER_ICMP.match(rows[-3])),
                        repr(rows[-3:]))
        self.assert_terminal_as_before(before)

    def test_ctrl_c_while_a_name_is_looked_up(self):
        # A name server that never answers: ping waits for it inside the driver, and Ctrl-C ends
        # that wait, and ping, at once.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        self.write_launcher({"NETKERN_DNS": "127.0.0.1", "NETKERN_DOMAIN": "",
                             "NETKERN_REMOTE_PORTS": "53=%d" % silent.getsockname()[1],
                             "PC_SCREEN": "tty"},
                            shlex.quote(PING) + " silent.test")
        before = self.start()
        ready, _, _ = select.select([silent], [], [], WAIT_LIMIT_S)
        self.assertTrue(ready, "ping sent no query")
        time.sleep(0.2)  # well inside the driver's wait for the reply
        pressed = time.monotonic()
        self.pane.press("C-c")
        self.pane.wait_for(lambda: os.path.exists(os.path.join(self.folder, "stty.after")),
                           "end of the program")
        self.assertLess(time.monotonic() - pressed, BREAK_LIMIT_S)
        self.wait_for_end()
        self.assertEqual(self.read("exit.txt").strip(), "0")
        self.assertNotIn("unable to locate", self.pane.capture())
        self.assert_terminal_as_before(before)


if __name__ == "__main__":
    if not TMUX:
        # CTest counts exit code 77 as skipped.
        print("SKIP: " + NO_TMUX)
        raise SystemExit(77)
    unittest.main()
