"""zarvo --check end to end: the real binary run in a site's folder, as a user runs it.

An ordinary but hostile folder, one file per kind of trouble, is named file by file with its
reason, and the check exits 1; the example site, with the CGI variables defined, gives no finding
and exits 0. Either way the check writes nothing: the tree with every size and modification time
is the same afterwards, with no log, listing page or screen dump made. It opens no connection, so
it needs no port and no driver.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from zarvo_e2e import BINARY, needs_binary

SOURCE_DIR = os.environ.get("ZARVO_SOURCE_DIR", "")
RUN_LIMIT_S = 60
CGI_VARIABLES = ("QUERY_STRING", "REQUEST_METHOD", "CONTENT_LENGTH")
FOUR_GIB = 1 << 32

# zarvo.cfg with CR LF line ends: one entry per line, each but the first setting nothing.
HOSTILE_CONFIG = (b"rootdir=site\r\n"
                  b"ROOTDIR=WWW\r\n"
                  b"logfile = YES\r\n"
                  b"logfile=YES \r\n"
                  b"keepalive=ON\r\n"
                  b"port=8080\r\n"
                  b"ISDN=yes\r\n")

# Files of the web root ("site"): path, content, and what the check says of it.
HOSTILE_FILES = [
    ("Annual Report.txt", b"text", 'holds a blank, which a browser sends as "Annual%20Report.txt"'),
    ("100%.txt", b"text", 'holds "%", which a browser sends as "100%25.txt"'),
    ("a#b.txt", b"text", 'holds "#", which a browser sends as "a%23b.txt"'),
    ("why?.txt", b"text", 'holds "?", which a browser sends as "why%3F.txt"'),
    ("caf\u00e9.txt", b"text",
     'holds letters beyond ASCII, which a browser sends as "caf%C3%A9.txt"'),
    ("HEADINGS.HTM", b"<p>page</p>", 'holds "HEAD", so every request for it is taken as a HEAD'),
    ("POSTER.HTM", b"<p>page</p>", 'holds "POST", so a request for it runs the CGI step'),
    ("notes..txt", b"text", 'holds "..", and zarvo drops every request holding ".." unanswered'),
    ("HTTPDOCS.HTM", b"<p>page</p>", 'holds "HTTP", where zarvo ends a request\'s path'),
    ("12:30.txt", b"text", 'holds ":", which zarvo takes for a drive'),
    ("about.html", b"<p>page</p>", "a page the listings leave out"),
    ("index.html", b"<p>home</p>", "/ shows a listing, not this page: the default document is "
                                   "INDEX.HTM"),
    ("sub/INDEX.HTM", b"<p>sub</p>", "/sub/ shows a listing of the folder, not this page"),
    ("logo.svg", b"<svg xmlns='http://www.w3.org/2000/svg'/>",
     "sent as text/html, not image/svg+xml"),
    ("app.js", b"export const a = 1;", "sent as text/html, not text/javascript"),
    ("data.json", b"{}", "sent as text/html, not application/json"),
    ("app.wasm", b"\0asm\1\0\0\0", "sent as text/html, not application/wasm"),
    ("favicon.ico", b"\0\0\1\0", "sent as text/html, not image/x-icon"),
    ("clip.mp4", b"\0\0\0\x18ftypmp42", "sent as text/html, not video/mp4"),
    ("pic.webp", b"RIFF\0\0\0\0WEBP", "sent as text/html, not image/webp"),
    ("font.woff2", b"wOF2\0\1\0\0", "sent as text/html, not font/woff2"),
    ("big.bin", b"\x7fELF\2\1\1\0\0\0", "a binary file sent as text/html"),
    ("empty.txt", b"", "is empty, and zarvo answers an empty file with 404"),
]


def tree(folder):
    """Every entry under folder with its kind, size and modification time (never followed)."""
    entries = {}
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(top, name)
            status = os.lstat(path)
            entries[os.path.relpath(path, folder)] = (status.st_mode, status.st_size,
                                                      status.st_mtime_ns)
    return entries


@needs_binary
class SiteCheck(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zarvo-site-check-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def write(self, relative, data):
        path = os.path.join(self.folder, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def check(self, folder, extra=None):
        """Runs zarvo --check in folder; its exit code and output, and the tree unchanged."""
        environment = {name: value for name, value in os.environ.items()
                       if name not in CGI_VARIABLES and not name.startswith(("PC_", "NETKERN"))}
        # Nothing of the PC reaches a file or the terminal, whatever the user has set.
        dump = os.path.join(folder, "screen.txt")
        environment.update({"PC_SCREEN": "tty", "PC_SCREEN_DUMP": dump})
        environment.update(extra or {})
        before = tree(folder)
        process = subprocess.run([BINARY, "--check"], cwd=folder, env=environment,
                                 stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=RUN_LIMIT_S)
        self.assertEqual(tree(folder), before, "the check changed the folder")
        output = process.stdout.decode("utf-8")  # valid UTF-8, or this fails
        self.assertEqual(process.stderr, b"", output)
        return process.returncode, output

    def make_hostile_site(self):
        self.write("zarvo.cfg", HOSTILE_CONFIG)
        for relative, data, _ in HOSTILE_FILES:
            self.write(os.path.join("site", relative), data)
        site = os.path.join(self.folder, "site")
        # A folder whose listing page cannot be written: a folder holds its name.
        os.makedirs(os.path.join(site, "LOCKED", "LISTDIR.HTM"))
        self.write("site/LOCKED/A.HTM", b"<p>a</p>")
        # A folder whose name no request reaches: nothing inside is looked at on its own.
        self.write("site/My Pictures/photo.png", b"\x89PNG")
        self.write("outside.txt", b"beside the web root")
        os.symlink(os.path.join("..", "outside.txt"), os.path.join(site, "host.txt"))
        # 4 GiB, sparse: nothing of it is on the disk.
        with open(os.path.join(site, "disk.zip"), "wb") as out:
            out.truncate(FOUR_GIB)
        self.write("cgi_bin/FORM.BAT", b"@echo off\r\n")

    def test_every_kind_of_trouble_is_named_with_its_reason(self):
        self.make_hostile_site()
        code, output = self.check(self.folder)
        self.assertEqual(code, 1, output)
        # The settings come first, up to the first empty line; then the groups of findings.
        groups = output.split("\n\n")[1:-1]
        findings = [line.strip() for group in groups for line in group.splitlines()
                    if line.startswith("  ")]
        expected = [("site/" + relative, reason) for relative, _, reason in HOSTILE_FILES]
        expected += [
            ("zarvo.cfg line 2", '"ROOTDIR" sets nothing: keys are matched exactly in lower case'),
            ("zarvo.cfg line 3", 'its value " YES" has blanks before YES'),
            ("zarvo.cfg line 4", 'its value "YES " has blanks after YES'),
            ("zarvo.cfg line 5", '"keepalive=ON" switches nothing on: only the value YES'),
            ("zarvo.cfg line 6", '"port" is no key of zarvo.cfg and sets nothing'),
            ("site/LOCKED", "zarvo cannot write the listing page LISTDIR.HTM there, so "
                            "/LOCKED/ answers 404 NOT FOUND"),
            ("site/My Pictures/", 'this folder holds a blank, which a browser sends as '
                                  '"My%20Pictures"'),
            ("site/host.txt", "a link that leads out of the web root"),
            ("site/disk.zip", "holds 4 GiB or more"),
            ("cgi_bin", "QUERY_STRING is not defined, so FORM.BAT gets no query"),
            ("cgi_bin", "REQUEST_METHOD is not defined, so FORM.BAT gets no method"),
            ("cgi_bin", "CONTENT_LENGTH is not defined, so FORM.BAT gets no length"),
        ]
        for where, reason in expected:
            with self.subTest(where=where):
                self.assertTrue(any(line.startswith(where + ": ") and reason in line
                                    for line in findings),
                                "%s: %s\nnot in:\n%s" % (where, reason, output))
        # One line per finding, and nothing else named.
        self.assertEqual(len(findings), len(expected), output)
        self.assertIn("\n%d findings (zarvo --check exits 1).\n" % len(expected), output)
        # The settings as the server reads them: the web root found, isdn in any case, no log.
        self.assertIn('rootdir   "site\\"  web root: site', output)
        self.assertIn("isdn      on", output)
        self.assertIn("logfile   off", output)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "site", "LISTDIR.HTM")))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "zarvo.log")))

    def test_lf_line_ends_make_one_entry(self):
        self.write("zarvo.cfg", b"rootdir=site\nlogfile=YES\n")
        self.write("site/INDEX.HTM", b"<p>home</p>")
        code, output = self.check(self.folder)
        self.assertEqual(code, 1, output)
        self.assertIn("zarvo.cfg lines 1-2: one entry (it is taken as rootdir alone), since these "
                      "lines end in LF alone", output)
        self.assertIn('"sitelogfile=YES" holds no file (or is not there), and zarvo ends at start',
                      output)

    def test_the_example_site_is_clean(self):
        example = os.path.join(self.folder, "example")
        shutil.copytree(os.path.join(SOURCE_DIR, "example"), example, symlinks=True)
        code, output = self.check(example, {name: "-" for name in CGI_VARIABLES})
        self.assertEqual(code, 0, output)
        self.assertTrue(output.endswith("\nNo findings: every file is served as it is named.\n"),
                        output)
        self.assertIn("host alpha.zarvo.test: WWW/ALPHA\n", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
