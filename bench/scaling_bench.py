#!/usr/bin/env python3
"""zarvo instances behind nginx, as docs/scaling.md sets them up: 1, 2 and 4 instances, one run.

    cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release -j"$(nproc)"
    apt-get install -y nginx openssl
    python3 bench/scaling_bench.py --zarvo build-release/server/zarvo

The site is made by the blocks of docs/scaling.md (the shared web root, a folder per instance,
the certificate, nginx's site), in a temporary folder, on free loopback ports; nginx runs in the
foreground with a main configuration of the script's own. For each count of instances, with
only that many `server` lines in the upstream:

- 1 KiB: 16 client processes, each over one kept TLS connection to nginx, ask for a 1024-byte
  file for a fixed time; the answers a second of all of them (each answer is one paced slice of
  zarvo's, so one instance gives at most 400 a second);
- 1 MiB: 16 client processes start at once and each fetches a 1 MiB file once; the time until
  the last has it whole (one instance sends one at a time, 1.28 s each at least), and how many
  of the files each instance sent (from its log).

The ratios are against one instance, within the same run. Traffic goes only to 127.0.0.1 and
every phase is bounded by a count and a time; every process started is ended.
"""

import argparse
import multiprocessing
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, HERE)
from compare_servers import describe_machine  # noqa: E402
from zarvo_e2e import (DOC_PORTS, SITE_BLOCK, document_block, free_port, on_loopback,  # noqa: E402
                       unit_settings, wait_listening)

CLIENTS = 16
SITE_NAME = "www.example.org"
SMALL = b"s" * 1024
BIG = os.urandom(1 << 20)
EXCHANGE_LIMIT_S = 120


class Site:
    """The document's site in a temporary folder, with nginx in front of the first n instances."""

    def __init__(self, binary, nginx):
        self.binary = binary
        self.nginx_program = nginx
        self.folder = tempfile.mkdtemp(prefix="zarvo_scaling_bench_")
        self.home = os.path.join(self.folder, "srv")
        self.tls = os.path.join(self.folder, "tls")
        self.prefix = os.path.join(self.folder, "nginx")
        os.makedirs(os.path.join(self.prefix, "conf.d"))
        self.ports = {name: str(free_port()) for name in DOC_PORTS}
        self.tls_port = free_port()
        self.instances = []
        self.nginx = None
        for first_line in ("# The shared web root and a working folder for each instance.",
                           "# A certificate of the site's own, for a first try."):
            script = self.ours(document_block(first_line))
            subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=SOURCE, check=True,
                           capture_output=True, timeout=60)
        root = os.path.join(self.home, "WWW")
        for name, data in (("SMALL.HTM", SMALL), ("BIG.BIN", BIG)):
            with open(os.path.join(root, name), "wb") as out:
                out.write(data)

    def ours(self, text):
        text = text.replace("/srv/zarvo", self.home).replace("/etc/nginx/zarvo", self.tls)
        text = text.replace("/usr/local/bin/zarvo", self.binary)
        return re.sub(r"\b(%s)\b" % "|".join(DOC_PORTS), lambda m: self.ports[m.group(1)], text)

    def start(self, count):
        unit = self.ours(document_block("[Unit]"))
        for port in DOC_PORTS[:count]:
            settings = unit_settings(unit, self.ports[port])
            environment = {name: value for name, value in os.environ.items()
                           if not name.startswith(("NETKERN", "PC_", "ZARVO_"))}
            environment.update(settings["Environment"])
            environment["NETKERN_DNS"] = "none"
            self.instances.append(subprocess.Popen(
                [settings["ExecStart"]], cwd=settings["WorkingDirectory"], env=environment,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_listening(int(self.ports[port]))
        site = self.ours(document_block(SITE_BLOCK))
        kept = {self.ports[port] for port in DOC_PORTS[:count]}
        lines = [line for line in site.splitlines()
                 if not re.match(r"\s*server 127\.0\.0\.1:(\d+)", line)
                 or re.match(r"\s*server 127\.0\.0\.1:(\d+)", line).group(1) in kept]
        site = on_loopback("\n".join(lines), self.tls_port, free_port())
        with open(os.path.join(self.prefix, "conf.d", "zarvo.conf"), "w") as out:
            out.write(site)
        main = ["daemon off;", "worker_processes 2;", "pid %s/nginx.pid;" % self.prefix,
                "error_log %s/error.log warn;" % self.prefix]
        if os.geteuid() == 0:
            main.append("user root;")
        main += ["events { worker_connections 512; }", "http {", "    access_log off;"]
        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            main.append("    %s_temp_path %s/%s_temp;" % (kind, self.prefix, kind))
        main += ["    include %s/conf.d/*.conf;" % self.prefix, "}", ""]
        with open(os.path.join(self.prefix, "nginx.conf"), "w") as out:
            out.write("\n".join(main))
        self.nginx = subprocess.Popen(
            [self.nginx_program, "-p", self.prefix + "/", "-c",
             os.path.join(self.prefix, "nginx.conf"), "-e", os.path.join(self.prefix, "error.log")],
            stdin=subprocess.DEVNULL)
        wait_listening(self.tls_port)

    def big_files_each(self, count):
        """How many 1 MiB files each running instance's log shows it sent, so far."""
        shares = []
        for port in DOC_PORTS[:count]:
            try:
                with open(os.path.join(self.home, self.ports[port], "zarvo.log"), "rb") as log:
                    shares.append(log.read().count(b"GET /BIG.BIN HTTP/1.0"))
            except OSError:
                shares.append(0)
        return shares

    def stop(self):
        if self.nginx is not None:
            self.nginx.send_signal(signal.SIGQUIT)
            try:
                self.nginx.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.nginx.kill()
                self.nginx.wait(timeout=10)
            self.nginx = None
        for instance in self.instances:
            instance.send_signal(signal.SIGTERM)
            try:
                instance.wait(timeout=10)
            except subprocess.TimeoutExpired:
                instance.kill()
                instance.wait(timeout=10)
        self.instances = []

    def remove(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


def connect(port, cafile):
    context = ssl.create_default_context(cafile=cafile)
    plain = socket.create_connection(("127.0.0.1", port), timeout=EXCHANGE_LIMIT_S)
    return context.wrap_socket(plain, server_hostname=SITE_NAME)


def fetch(connection, path, expected):
    """One GET over a kept connection; True when the answer is 200 and exactly `expected`."""
    connection.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, SITE_NAME)).encode())
    received = bytearray()
    while b"\r\n\r\n" not in received:
        chunk = connection.recv(65536)
        if not chunk:
            return False
        received += chunk
    head, _, body = bytes(received).partition(b"\r\n\r\n")
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head, re.I).group(1))
    body = bytearray(body)
    while len(body) < length:
        chunk = connection.recv(1 << 20)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200") and bytes(body) == expected


def small_client(port, cafile, seconds, start, results):
    connection = connect(port, cafile)
    start.wait()
    deadline = time.monotonic() + seconds
    answers = wrong = 0
    while time.monotonic() < deadline:
        if fetch(connection, "/SMALL.HTM", SMALL):
            answers += 1
        else:
            wrong += 1
            connection.close()
            connection = connect(port, cafile)
    connection.close()
    results.put((answers, wrong))


def big_client(port, cafile, start, results):
    connection = connect(port, cafile)
    start.wait()
    whole = fetch(connection, "/BIG.BIN", BIG)
    results.put((time.monotonic(), whole))
    connection.close()


def run_clients(target, arguments, count):
    start = multiprocessing.Barrier(count + 1)
    results = multiprocessing.Queue()
    processes = [multiprocessing.Process(target=target, args=(*arguments, start, results))
                 for _ in range(count)]
    for process in processes:
        process.start()
    start.wait(timeout=60)
    began = time.monotonic()
    gathered = [results.get(timeout=EXCHANGE_LIMIT_S + 60) for _ in processes]
    for process in processes:
        process.join(timeout=30)
    return began, gathered


def measure(site, seconds):
    cafile = os.path.join(site.tls, "site.crt")
    _, small = run_clients(small_client, (site.tls_port, cafile, seconds), CLIENTS)
    answers = sum(a for a, _ in small)
    wrong = sum(w for _, w in small)
    before = site.big_files_each(len(site.instances))
    began, big = run_clients(big_client, (site.tls_port, cafile), CLIENTS)
    all_whole = all(whole for _, whole in big)
    shares = [after - earlier for after, earlier in
              zip(site.big_files_each(len(site.instances)), before)]
    return answers / seconds, wrong, max(end for end, _ in big) - began, all_whole, shares


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--zarvo", default=os.path.join(SOURCE, "build-release", "server", "zarvo"))
    parser.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    parser.add_argument("--seconds", type=float, default=5.0,
                        help="how long the 1 KiB clients ask (default 5)")
    parser.add_argument("--instances", default="1,2,4", help="the counts of instances (1 to 4)")
    args = parser.parse_args()
    counts = [int(n) for n in args.instances.split(",")]
    if not os.access(args.zarvo, os.X_OK) or not os.access(args.nginx, os.X_OK):
        raise SystemExit("needs --zarvo and --nginx (apt-get install nginx)")
    if any(n < 1 or n > 4 for n in counts):
        raise SystemExit("--instances takes counts from 1 to 4")
    print("machine: %s" % describe_machine())
    site = Site(os.path.abspath(args.zarvo), args.nginx)
    rows = []
    try:
        for count in counts:
            site.start(count)
            try:
                rows.append((count, *measure(site, args.seconds)))
            finally:
                site.stop()
    finally:
        site.remove()
    base_small, base_big = rows[0][1], rows[0][3]
    print()
    print("| instances | 1 KiB answers/s | x one instance | 16 x 1 MiB, s | x one instance |")
    print("|---:|---:|---:|---:|---:|")
    for count, rate, wrong, big_s, all_whole, _ in rows:
        print("| %d | %.0f | %.2f | %.2f | %.2f |" % (count, rate, rate / base_small, big_s,
                                                    base_big / big_s))
        if wrong or not all_whole:
            print("    %d instances: %d wrong 1 KiB answers, 1 MiB files %s" % (
                count, wrong, "whole" if all_whole else "NOT all whole"))
    print()
    for count, *_, shares in rows:
        print("    %d instances: the 16 files of 1 MiB sent %s" % (
            count, " + ".join(str(share) for share in shares)))


if __name__ == "__main__":
    main()
