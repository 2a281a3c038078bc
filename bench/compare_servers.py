#!/usr/bin/env python3
"""zarvo beside two small web servers a user might pick instead, measured in one run on loopback.

    cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release && cmake --build build-release -j"$(nproc)"
    apt-get install -y busybox lighttpd      # the two servers zarvo is compared with
    python3 bench/compare_servers.py --zarvo build-release/server/zarvo [--repeat 3]

Each server serves the same temporary site on its own free loopback port; zarvo runs twice, as
set by default and with its BIOS waits limited to nothing (PC_WAIT_LIMIT=0, no pause after each
slice). One client (this
script, plain sockets) asks one request at a time, each on a new connection, and reads the answer
to the server's close. The small answers are asked in rounds that take each server in turn, so
that a load that comes and goes on the machine meets them all alike:

- 1 KiB: requests a second for a 1024-byte file, the server's own CPU time per answer, and the
  latency p50 and p99 of those requests;
- HEAD, 404: requests a second for the bodiless answers (HEAD of the 1 KiB file, a missing file),
  and the server's own CPU time per HEAD answer (all its threads, user and kernel), which leaves
  out the client's share of each round trip;
- 1 MiB: throughput of a 1 MiB file;
- idle: CPU time (all threads, from /proc/<pid>/task/*/schedstat) and wake-ups (voluntary and
  involuntary context switches of all threads, from /proc/<pid>/task/*/status) over an idle
  interval with no client;
- memory: resident and private (clean + dirty) memory from /proc/<pid>/smaps_rollup, after the
  load.

The 1 KiB answers of zarvo each end with a pause of 2.5 ms; what their latency shows beyond it is
set against a minimal server that answers the same request with the same pause and nothing else
(a few lines of python, sleeping and then watching the clock to the end of the pause, as zarvo's
wait does): its figure is what the machine and the client add around such a pause.

Every phase is bounded by a count and a time; traffic goes only to 127.0.0.1. A server whose
program is missing is skipped with a line that says how to install it (--install installs the
missing ones from Debian's packages, as root). With --repeat the whole run is made several times
and the spread of each figure is printed after the tables.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "e2e"))
from zarvo_e2e import free_port  # noqa: E402

SMALL_SIZE = 1024
LARGE_SIZE = 1024 * 1024

SMALL_REQUEST = b"GET /K1.HTM HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
HEAD_REQUEST = b"HEAD /K1.HTM HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
MISSING_REQUEST = b"GET /MISSING.HTM HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
LARGE_REQUEST = b"GET /M1.BIN HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"

STARTUP_LIMIT_S = 15.0
ANSWER_LIMIT_S = 10.0  # one exchange, 1 MiB included

# The one-slice answers of zarvo are paced: 2048 bytes, then a 2.5 ms pause.
SLICE_PAUSE_S = 0.0025
SLICE_SIZE = 2048


# The minimal paced server: the 1 KiB answer, the pause, the close.
PAUSED_REFERENCE = r"""
import socket, sys, time
port, pause = int(sys.argv[1]), float(sys.argv[2])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
head = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1024\r\n\r\n"
while True:
    client, _ = listener.accept()
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client.recv(1460)
    client.send(head)
    client.send(b"k" * 1024)
    end = time.perf_counter() + pause
    time.sleep(max(0.0, pause - 0.0001))
    while time.perf_counter() < end:
        pass
    client.shutdown(socket.SHUT_WR)
    client.close()
"""


def exchange(port, request, buffer):
    """One request on a new connection; the bytes received up to the server's close."""
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        client.settimeout(ANSWER_LIMIT_S)
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client.connect(("127.0.0.1", port))
        client.sendall(request)
        received = 0
        while True:
            n = client.recv_into(buffer)
            if n == 0:
                return received
            received += n
    finally:
        client.close()


class Server:
    """A server process on a free loopback port, its keyboard a pipe."""

    def __init__(self, name, argv, folder, port, env=None, stop_keys=None):
        self.name = name
        self.port = port
        self.stop_keys = stop_keys
        self.process = subprocess.Popen(
            argv, cwd=folder, env=env, stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_listening(self):
        deadline = time.monotonic() + STARTUP_LIMIT_S
        buffer = bytearray(65536)
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("%s ended at start (status %s)" %
                                   (self.name, self.process.returncode))
            try:
                if exchange(self.port, SMALL_REQUEST, buffer) > SMALL_SIZE:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("%s does not answer on port %d" % (self.name, self.port))

    def stop(self):
        if self.process.poll() is None:
            try:
                if self.stop_keys:
                    self.process.stdin.write(self.stop_keys)
                    self.process.stdin.flush()
                else:
                    self.process.send_signal(signal.SIGTERM)
                self.process.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        if self.process.stdin:
            self.process.stdin.close()


def timed_requests(port, request, least_bytes, max_count, max_seconds, latencies=None,
                   pid=None):
    """Requests one after the other until the count or the time is used up: the answers, the
    seconds they took, and with pid the CPU seconds that process spent meanwhile."""
    buffer = bytearray(256 * 1024)
    clock = time.perf_counter
    cpu_before = cpu_and_wakeups(pid)[0] if pid else 0.0
    started = clock()
    deadline = started + max_seconds
    count = 0
    while count < max_count:
        before = clock()
        if before >= deadline:
            break
        received = exchange(port, request, buffer)
        after = clock()
        if received < least_bytes:
            raise RuntimeError("short answer: %d bytes" % received)
        if latencies is not None:
            latencies.append(after - before)
        count += 1
    elapsed = clock() - started
    cpu = cpu_and_wakeups(pid)[0] - cpu_before if pid else 0.0
    return count, elapsed, cpu


def percentile(values, fraction):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(fraction * len(ordered))) - 1))
    return ordered[index]


def task_ids(pid):
    try:
        return os.listdir("/proc/%d/task" % pid)
    except OSError:
        return []


def children_cpu_s(pid):
    """CPU seconds of the process's children that have ended (a server that forks per client)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    # After the name: state is field 3 of the whole line, cutime and cstime fields 16 and 17.
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


def cpu_and_wakeups(pid):
    """CPU seconds of every thread of the process and of its ended children so far, and the
    context switches of its threads."""
    cpu_ns = 1e9 * children_cpu_s(pid)
    switches = 0
    for task in task_ids(pid):
        base = "/proc/%d/task/%s/" % (pid, task)
        try:
            with open(base + "schedstat") as f:
                cpu_ns += int(f.read().split()[0])
            with open(base + "status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return cpu_ns / 1e9, switches


def memory_kib(pid):
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1])
    return fields.get("Rss", 0), fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def measure_all(servers, args):
    """The figures of every server. The small answers are asked in rounds that take each server
    in turn, so that all of them meet the same machine, however its load moves meanwhile."""
    for server in servers:
        server.wait_listening()
    rows = [{"name": server.name} for server in servers]
    time.sleep(1.0)  # start-up work settles before the idle interval
    before = [cpu_and_wakeups(server.process.pid) for server in servers]
    time.sleep(args.idle_seconds)
    for row, server, (cpu, switches) in zip(rows, servers, before):
        cpu_now, switches_now = cpu_and_wakeups(server.process.pid)
        row["idle_cpu"] = 100.0 * (cpu_now - cpu) / args.idle_seconds
        row["wakeups"] = (switches_now - switches) / args.idle_seconds

    rounds = max(1, args.rounds)
    for key, request, least in (("small", SMALL_REQUEST, SMALL_SIZE), ("head", HEAD_REQUEST, 1),
                                ("missing", MISSING_REQUEST, 1)):
        totals = [[0, 0.0, 0.0] for _ in servers]
        latencies = [[] for _ in servers]
        for _ in range(rounds):
            for index, server in enumerate(servers):
                count, elapsed, cpu = timed_requests(
                    server.port, request, least, -(-args.count // rounds), args.seconds / rounds,
                    latencies[index], server.process.pid)
                totals[index][0] += count
                totals[index][1] += elapsed
                totals[index][2] += cpu
        for row, (count, elapsed, cpu), times in zip(rows, totals, latencies):
            row[key] = count / elapsed
            row[key + "_cpu_us"] = 1e6 * cpu / max(count, 1)
            if key == "small":
                row["p50_ms"] = 1000 * percentile(times, 0.50)
                row["p99_ms"] = 1000 * percentile(times, 0.99)

    # The 1 MiB downloads in rounds as well; a paced server takes one download a round.
    large_rounds = max(1, args.large_rounds)
    large_totals = [[0, 0.0] for _ in servers]
    for _ in range(large_rounds):
        for index, server in enumerate(servers):
            count, elapsed, _ = timed_requests(server.port, LARGE_REQUEST, LARGE_SIZE,
                                               -(-args.large_count // large_rounds),
                                               args.large_seconds / large_rounds)
            large_totals[index][0] += count
            large_totals[index][1] += elapsed
    for row, server, (count, elapsed) in zip(rows, servers, large_totals):
        row["large_mb_s"] = count / elapsed * LARGE_SIZE / 1e6
        row["rss_kib"], row["private_kib"] = memory_kib(server.process.pid)
    return rows


def pause_shares_us(zarvo_port, args):
    """zarvo's 1 KiB answers and the minimal paced server's, one after the other so that both see
    the same machine: each one's latency p50 beyond the pause, in microseconds."""
    port = free_port()
    reference = Server("paused reference", [sys.executable, "-c", PAUSED_REFERENCE, str(port),
                                            str(SLICE_PAUSE_S)], tempfile.gettempdir(), port)
    try:
        reference.wait_listening()
        ours, theirs = [], []
        for _ in range(max(1, args.pause_pairs)):
            timed_requests(zarvo_port, SMALL_REQUEST, SMALL_SIZE, 1, args.seconds, ours)
            timed_requests(port, SMALL_REQUEST, SMALL_SIZE, 1, args.seconds, theirs)
        return tuple(1e6 * (percentile(latencies, 0.50) - SLICE_PAUSE_S)
                     for latencies in (ours, theirs))
    finally:
        reference.stop()


def make_site(folder):
    www = os.path.join(folder, "WWW")
    os.makedirs(www)
    with open(os.path.join(folder, "zarvo.cfg"), "wb") as f:
        f.write(b"rootdir=WWW\r\n")
    for name, size, fill in (("INDEX.HTM", 100, b"i"), ("K1.HTM", SMALL_SIZE, b"k"),
                             ("M1.BIN", LARGE_SIZE, b"m")):
        with open(os.path.join(www, name), "wb") as f:
            f.write(fill * size)
    return www


def lighttpd_config(folder, www, port):
    path = os.path.join(folder, "lighttpd.conf")
    with open(path, "w") as f:
        f.write('server.document-root = "%s"\n' % www)
        f.write('server.bind = "127.0.0.1"\n')
        f.write("server.port = %d\n" % port)
        f.write('server.errorlog = "%s"\n' % os.path.join(folder, "lighttpd-error.log"))
        f.write('index-file.names = ( "INDEX.HTM" )\n')
        f.write('mimetype.assign = ( ".HTM" => "text/html", ".BIN" => "application/octet-stream" )\n')
    return path


def lighttpd_program():
    if shutil.which("lighttpd"):
        return shutil.which("lighttpd")
    return "/usr/sbin/lighttpd" if os.access("/usr/sbin/lighttpd", os.X_OK) else None


def install_missing():
    missing = [name for name, there in (("busybox", shutil.which("busybox")),
                                        ("lighttpd", lighttpd_program())) if not there]
    if missing:
        print("installing " + " ".join(missing))
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing,
                       check=False, stdout=subprocess.DEVNULL)


def start_servers(args, folder, www):
    """The servers that are there, in the order of the table; a line for each one missing."""
    servers = []
    zarvo = os.path.abspath(args.zarvo)
    if os.access(zarvo, os.X_OK):
        port = free_port()
        env = dict(os.environ, NETKERN_LISTEN="127.0.0.1", NETKERN_LISTEN_PORTS="80=%d" % port,
                   PC_SCREEN="none", PC_WAIT_LIMIT="off")
        servers.append(Server("zarvo", [zarvo], folder, port, env=env, stop_keys=b"\x1b"))
        port = free_port()
        env = dict(env, NETKERN_LISTEN_PORTS="80=%d" % port, PC_WAIT_LIMIT="0")
        servers.append(Server("zarvo PC_WAIT_LIMIT=0", [zarvo], folder, port, env=env,
                              stop_keys=b"\x1b"))
    else:
        print("skipped zarvo: no program at %s (build it: cmake -S . -B build-release "
              "-DCMAKE_BUILD_TYPE=Release && cmake --build build-release, or give --zarvo)" % zarvo)
    busybox = shutil.which("busybox")
    if busybox:
        port = free_port()
        servers.append(Server("busybox httpd",
                              [busybox, "httpd", "-f", "-p", "127.0.0.1:%d" % port, "-h", www],
                              folder, port))
    else:
        print("skipped busybox httpd: not installed (apt-get install -y busybox)")
    lighttpd = lighttpd_program()
    if lighttpd:
        port = free_port()
        config = lighttpd_config(folder, www, port)
        servers.append(Server("lighttpd", [lighttpd, "-D", "-f", config], folder, port))
    else:
        print("skipped lighttpd: not installed (apt-get install -y lighttpd)")
    return servers


COLUMNS = [
    ("server", "name", "%s"),
    ("1 KiB req/s", "small", "%.0f"),
    ("CPU us/1 KiB", "small_cpu_us", "%.0f"),
    ("HEAD req/s", "head", "%.0f"),
    ("CPU us/HEAD", "head_cpu_us", "%.0f"),
    ("404 req/s", "missing", "%.0f"),
    ("1 MiB MB/s", "large_mb_s", "%.2f"),
    ("p50 ms", "p50_ms", "%.3f"),
    ("p99 ms", "p99_ms", "%.3f"),
    ("idle CPU %", "idle_cpu", "%.2f"),
    ("wake-ups/s", "wakeups", "%.1f"),
    ("RSS KiB", "rss_kib", "%d"),
    ("private KiB", "private_kib", "%d"),
]


def print_table(rows):
    header = "| " + " | ".join(title for title, _, _ in COLUMNS) + " |"
    print(header)
    print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(COLUMNS))) + "|")
    for row in rows:
        print("| " + " | ".join(form % row[key] for _, key, form in COLUMNS) + " |")


def print_spread(runs):
    print("\nspread over %d runs (median, min-max):\n" % len(runs))
    names = [row["name"] for row in runs[0]]
    print("| server | " + " | ".join(title for title, _, _ in COLUMNS[1:]) + " |")
    print("|---|" + "|".join("---:" for _ in COLUMNS[1:]) + "|")
    for index, name in enumerate(names):
        cells = []
        for _, key, form in COLUMNS[1:]:
            values = [run[index][key] for run in runs]
            cells.append("%s (%s-%s)" % (form % statistics.median(values), form % min(values),
                                         form % max(values)))
        print("| " + name + " | " + " | ".join(cells) + " |")


def describe_machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = os.getloadavg()
    return "%s, %d cores (nproc), kernel %s, load average %.1f %.1f %.1f at the start" % (
        model, os.cpu_count() or 0, os.uname().release, load[0], load[1], load[2])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--zarvo", default=os.environ.get(
        "ZARVO_BINARY", os.path.join(here, "..", "build-release", "server", "zarvo")),
        help="the zarvo program (default: build-release/server/zarvo, or ZARVO_BINARY)")
    parser.add_argument("--count", type=int, default=5000,
                        help="most requests per server in a small-answer phase (default 5000)")
    parser.add_argument("--seconds", type=float, default=3.0,
                        help="longest time per server in a small-answer phase (default 3 s)")
    parser.add_argument("--large-count", type=int, default=20,
                        help="most 1 MiB downloads per server (default 20)")
    parser.add_argument("--large-seconds", type=float, default=6.0,
                        help="longest time per server for the 1 MiB downloads (default 6 s)")
    parser.add_argument("--large-rounds", type=int, default=4,
                        help="rounds of the 1 MiB downloads, each taking every server in turn "
                             "(default 4)")
    parser.add_argument("--idle-seconds", type=float, default=5.0,
                        help="the idle interval (default 5 s)")
    parser.add_argument("--rounds", type=int, default=10,
                        help="rounds of each small-answer phase, each taking every server in turn "
                             "(default 10)")
    parser.add_argument("--repeat", type=int, default=1, help="runs of the whole table")
    parser.add_argument("--pause-pairs", type=int, default=400,
                        help="1 KiB answers of zarvo and of the minimal paced server, in turns, "
                             "for the share beside the pause (default 400; 0 leaves it out)")
    parser.add_argument("--install", action="store_true",
                        help="install busybox and lighttpd from Debian's packages where missing")
    args = parser.parse_args()
    if args.install:
        install_missing()

    print("machine: " + describe_machine())
    runs = []
    pause_shares = None
    for run in range(args.repeat):
        folder = tempfile.mkdtemp(prefix="zarvo_compare_")
        try:
            www = make_site(folder)
            servers = start_servers(args, folder, www)
            if not servers:
                print("no server to measure")
                return 1
            try:
                rows = measure_all(servers, args)
                if servers[0].name == "zarvo" and args.pause_pairs > 0:
                    pause_shares = pause_shares_us(servers[0].port, args)
            finally:
                for server in servers:
                    server.stop()
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        print("\nrun %d of %d:\n" % (run + 1, args.repeat))
        print_table(rows)
        runs.append(rows)
    if len(runs) > 1:
        print_spread(runs)
    ceiling = 1 / (SLICE_PAUSE_S * -(-SMALL_SIZE // SLICE_SIZE))
    print("\nzarvo's ceiling from its slice pacing: %.0f answers a second for one slice, "
          "%.0f KB/s for a long file" % (ceiling, SLICE_SIZE / SLICE_PAUSE_S / 1000))
    for row in runs[-1]:
        if row["name"] == "zarvo":
            print("zarvo's 1 KiB answers: %.0f %% of that ceiling" % (100 * row["small"] / ceiling))
    if pause_shares:
        pause_us = 1e6 * SLICE_PAUSE_S
        ours, theirs = pause_shares
        print("beside the pause of a 1 KiB answer (p50 beyond it, %d answers each, taken in turns): "
              "zarvo %.0f us (%.1f %% of the pause), a minimal server with the same pause %.0f us "
              "(%.1f %%: the machine's and the client's share), so zarvo's own work %.0f us "
              "(%.1f %%)" %
              (args.pause_pairs, ours, 100 * ours / pause_us, theirs, 100 * theirs / pause_us,
               ours - theirs, 100 * (ours - theirs) / pause_us))
    return 0


if __name__ == "__main__":
    sys.exit(main())
