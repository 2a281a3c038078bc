// zarvo's speed on loopback, measured in the same run against a plain reference server
// (python3 -m http.server): a 1 KiB file with a new connection per request, the throughput of a
// 1 MiB file, and bodiless answers (HEAD, 404) with one client and a new connection each. zarvo
// runs twice: with its pause after each slice (server:0) and with the BIOS wait limited to
// nothing, PC_WAIT_LIMIT=0 (server:2); the reference is server:1.
//
// The real zarvo binary runs on the real resident driver in a temporary site. It is found next
// to this benchmark's build folder (../server/zarvo) or through ZARVO_BINARY.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pc/owned_descriptor.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t SMALL_FILE_SIZE = 1024;
constexpr size_t LARGE_FILE_SIZE = 1024 * 1024;
constexpr auto STARTUP_LIMIT = 15s;

using Socket = pc::OwnedDescriptor;

// The address keeps port 0, so the kernel chooses. The probe is closed on return, which leaves the
// port for the server process to bind.
uint16_t free_port() {
    Socket probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    return ntohs(address.sin_port);
}

// An empty result means that nobody accepted the connection. The startup wait takes that as a
// reason to try again, one_exchange as an error.
std::optional<Socket> connect_to(uint16_t port) {
    Socket client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    const int on = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return client;
}

// One exchange on a new connection: the request, then everything up to the server's close.
// Returns the bytes received.
size_t one_exchange(uint16_t port, std::string_view request) {
    auto client = connect_to(port);
    if (!client) {
        throw std::runtime_error("connect failed");
    }
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(client->get(), request.data() + sent, request.size() - sent, 0);
        if (n <= 0) {
            throw std::runtime_error("send failed");
        }
        sent += static_cast<size_t>(n);
    }
    // The buffer is allocated once for each thread and then reused, so its 256 KiB are not paid
    // for in every exchange.
    static thread_local std::vector<char> buffer(256 * 1024);
    size_t received = 0;
    // The answer is not parsed: its end is the server's close, and the count includes the status
    // line and headers along with the body.
    for (;;) {
        const ssize_t n = ::recv(client->get(), buffer.data(), buffer.size(), 0);
        if (n < 0) {
            throw std::runtime_error("receive failed");
        }
        if (n == 0) {
            return received;
        }
        received += static_cast<size_t>(n);
    }
}

// A server process: started with its environment, ended when it goes.
class ServerProcess {
  public:
    ServerProcess(std::vector<std::string> argv, const fs::path& folder,
                  std::vector<std::string> environment, std::string stop_keys)
        : stop_keys_(std::move(stop_keys)) {
        // The read end becomes the child's standard input. The parent keeps the write end open for
        // the server's whole life, so the child sees no end of input and can be sent its stop keys
        // later.
        int keyboard[2];
        if (::pipe(keyboard) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(keyboard[0], STDIN_FILENO);
            // The servers' output is thrown away so that it does not mix with the benchmark's
            // report.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::close(keyboard[0]);
            ::close(keyboard[1]);
            // Only the child changes folder. If that or the execve fails, it leaves with _exit,
            // which skips the exit handlers and stream buffers copied from the parent.
            if (::chdir(folder.c_str()) != 0) {
                ::_exit(127);
            }
            // The arrays point into the strings of argv and environment, which are the
            // constructor's own copies and live until execve replaces the process. Both lists must
            // end in a null pointer. execve does not search PATH, so the first argument has to be
            // a path.
            std::vector<char*> args, env;
            for (auto& arg : argv) {
                args.push_back(arg.data());
            }
            args.push_back(nullptr);
            for (auto& setting : environment) {
                env.push_back(setting.data());
            }
            env.push_back(nullptr);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        ::close(keyboard[0]);
        keyboard_ = keyboard[1];
    }

    // Asks the server to stop, by its keys if it has some and otherwise by SIGTERM. It then looks
    // 100 times, 50 ms apart, which gives the server about 5 seconds before it is killed.
    ~ServerProcess() {
        if (!stop_keys_.empty()) {
            [[maybe_unused]] auto written =
                ::write(keyboard_, stop_keys_.data(), stop_keys_.size());
        } else {
            ::kill(pid_, SIGTERM);
        }
        for (int waited = 0; waited < 100; ++waited) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                ::close(keyboard_);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(keyboard_);
    }
    // A copy would stop the same process and close the same descriptor a second time.
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // waitpid gives 0 while the child lives. The child's pid, when it has just ended, and -1, when
    // there is nothing left to wait for, both count as not running.
    bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
    int keyboard_ = -1;
    std::string stop_keys_;
};

// Tries a connection every 50 ms until one succeeds, the process ends or 15 seconds are over. The
// last two both end in the exception, so a server that fails at startup is reported without
// waiting out the limit.
void wait_until_listening(const ServerProcess& server, uint16_t port, const char* name) {
    const auto deadline = std::chrono::steady_clock::now() + STARTUP_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!server.running()) {
            break;
        }
        if (connect_to(port)) {
            std::this_thread::sleep_for(300ms);  // the probe connection is closed and relistened
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error(std::string(name) + " does not listen");
}

fs::path zarvo_binary(const char* argv0) {
    if (const char* given = std::getenv("ZARVO_BINARY")) {
        return given;
    }
    // The path is resolved first, so that a start as ./server_bench also has parent folders to
    // climb. A benchmark at build/bench/server_bench leads to build/server/zarvo.
    return fs::weakly_canonical(fs::path(argv0)).parent_path().parent_path() / "server" / "zarvo";
}

std::vector<std::string> host_environment() {
    std::vector<std::string> settings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        settings.emplace_back(*entry);
    }
    return settings;
}

// The host's environment with zarvo's settings for a run on one port: the first of two entries
// of one name is the one a program reads, so a setting of the caller's is left out.
std::vector<std::string> zarvo_environment(uint16_t port, const char* wait_limit) {
    std::vector<std::string> settings;
    for (std::string& entry : host_environment()) {
        if (!entry.starts_with("PC_WAIT_LIMIT=")) {
            settings.push_back(std::move(entry));
        }
    }
    // Each instance listens on port 80 in its own view, and the mapping gives it a separate host
    // port: with port 40123 the setting reads 80=40123. That lets two of them run side by side.
    settings.insert(settings.begin(),
                    {"NETKERN_LISTEN=127.0.0.1", "NETKERN_LISTEN_PORTS=80=" + std::to_string(port),
                     "PC_SCREEN=none", std::string("PC_WAIT_LIMIT=") + wait_limit});
    return settings;
}

struct Servers {
    uint16_t zarvo_port = 0;
    uint16_t reference_port = 0;
    uint16_t unpaced_port = 0;
};
// Benchmark functions receive only their State, so the ports reach them through this global. main
// must fill it before it runs the benchmarks.
Servers servers;

// The values are the arguments that targets registers, and port_of casts them back. Change both
// together.
enum class Target { Zarvo = 0, Reference = 1, ZarvoUnpaced = 2 };

uint16_t port_of(const benchmark::State& state) {
    switch (static_cast<Target>(state.range(0))) {
        case Target::Zarvo:
            return servers.zarvo_port;
        case Target::Reference:
            return servers.reference_port;
        case Target::ZarvoUnpaced:
            break;
    }
    return servers.unpaced_port;
}

// The file names match in upper case those that main writes, because the reference server looks
// them up on a host file system that may tell cases apart.
const std::string SMALL_REQUEST = "GET /K1.HTM HTTP/1.1\r\nHost: bench\r\n\r\n";
const std::string LARGE_REQUEST = "GET /M1.BIN HTTP/1.1\r\nHost: bench\r\n\r\n";
const std::string HEAD_REQUEST = "HEAD /K1.HTM HTTP/1.1\r\nHost: bench\r\n\r\n";
const std::string MISSING_REQUEST = "GET /MISSING.HTM HTTP/1.1\r\nHost: bench\r\n\r\n";

// least_bytes is a lower bound and not the exact size, since headers are counted too: a full small
// file gives its 1024 bytes plus the headers. With a bound of 1, as for HEAD and the missing page,
// an answer passes if it is not empty; its status is not looked at.
void run_exchanges(benchmark::State& state, const std::string& request, size_t least_bytes) {
    const uint16_t port = port_of(state);
    size_t bytes = 0;
    for (auto _ : state) {
        const size_t received = one_exchange(port, request);
        if (received < least_bytes) {
            state.SkipWithError("short answer");
            return;
        }
        bytes += received;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // kIsRate divides the number of exchanges by the elapsed time, which is wall time because of
    // UseRealTime in targets.
    state.counters["answers_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SmallFile(benchmark::State& state) {
    run_exchanges(state, SMALL_REQUEST, SMALL_FILE_SIZE);
}
void BM_LargeFile(benchmark::State& state) {
    run_exchanges(state, LARGE_REQUEST, LARGE_FILE_SIZE);
}
void BM_Head(benchmark::State& state) {
    run_exchanges(state, HEAD_REQUEST, 1);
}
void BM_NotFound(benchmark::State& state) {
    run_exchanges(state, MISSING_REQUEST, 1);
}

void targets(benchmark::internal::Benchmark* b) {
    // The servers work in other processes, so this process's CPU time would leave out most of what
    // a request costs. Wall time covers it.
    b->ArgName("server")->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_SmallFile)->Apply(targets)->MinTime(3.0);
// A fixed count of 8 moves 8 MiB of file data for each server, however slow the one with the
// pauses is.
BENCHMARK(BM_LargeFile)->Apply(targets)->Iterations(8);
BENCHMARK(BM_Head)->Apply(targets)->MinTime(3.0);
BENCHMARK(BM_NotFound)->Apply(targets)->MinTime(3.0);

void write_file(const fs::path& path, size_t size, char fill) {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const fs::path binary = zarvo_binary(argv[0]);
    if (!fs::exists(binary)) {
        std::fprintf(stderr, "zarvo not found at %s (set ZARVO_BINARY)\n", binary.c_str());
        return 1;
    }
    // The process id in the name keeps runs at the same time out of each other's folders.
    const fs::path site = fs::temp_directory_path() / ("zarvo_bench_" + std::to_string(::getpid()));
    fs::create_directories(site / "WWW");
    // Each server is started with the site as its current folder, so this file lies beside the
    // running zarvo and WWW is relative to the same place.
    std::ofstream(site / "zarvo.cfg", std::ios::binary) << "rootdir=WWW\r\n";
    write_file(site / "WWW" / "INDEX.HTM", 100, 'i');
    write_file(site / "WWW" / "K1.HTM", SMALL_FILE_SIZE, 'k');
    write_file(site / "WWW" / "M1.BIN", LARGE_FILE_SIZE, 'm');

    int status = 0;
    // The server objects live inside this block, so they are stopped on its normal end and on an
    // exception alike, before the site folder is removed below.
    try {
        servers.zarvo_port = free_port();
        servers.reference_port = free_port();
        servers.unpaced_port = free_port();
        // The stop key is the Escape character, written to the server's standard input when the
        // object is destroyed.
        ServerProcess zarvo({binary.string()}, site, zarvo_environment(servers.zarvo_port, "off"),
                            "\x1b");
        ServerProcess unpaced({binary.string()}, site, zarvo_environment(servers.unpaced_port, "0"),
                              "\x1b");
        // Empty stop keys select SIGTERM. env replaces itself with python3 and keeps the process
        // id, so the signal reaches the server itself.
        ServerProcess reference(
            {"/usr/bin/env", "python3", "-m", "http.server", std::to_string(servers.reference_port),
             "--bind", "127.0.0.1", "--directory", (site / "WWW").string()},
            site, host_environment(), "");
        // All three servers must answer before the first benchmark runs, as each benchmark visits
        // every one of them.
        wait_until_listening(zarvo, servers.zarvo_port, "zarvo");
        wait_until_listening(unpaced, servers.unpaced_port, "zarvo with PC_WAIT_LIMIT=0");
        wait_until_listening(reference, servers.reference_port, "the reference server");
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        // The failure is only noted here, so the shutdown and the removal of the folder still take
        // place before main returns 1.
        status = 1;
    }
    benchmark::Shutdown();
    fs::remove_all(site);
    return status;
}
