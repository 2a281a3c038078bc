// The resident driver's cost over plain host sockets doing the same work in the same run:
// a status call on an idle listening handle, one accept-receive-send-close round trip, and a
// 1 MiB answer sent with no pause, as zarvo sends it with PC_WAIT_LIMIT=0 (2048 bytes a call
// through the interrupt), beside one plain send of the whole.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "driverapi/driver_interface.h"
#include "netkern/resident_driver.h"
#include "pc/interrupts.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace {

namespace fn = driverapi::function;
using driverapi::Registers;

constexpr size_t REQUEST_SIZE = 300;
constexpr size_t ANSWER_SIZE = 2048;

// Port 0 asks the kernel to pick a free port when the socket is bound; port_of then reads back
// which one it was.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The probing socket is closed before the number is returned, because the driver has to bind that
// port itself.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    uint16_t port = port_of(fd);
    close(fd);
    return port;
}

// A listening socket of the benchmark's own, set up as the driver sets up its own.
int plain_listener() {
    // The listener is non-blocking, so accept4 on it returns -1 at once when no client waits. The
    // idle status benchmark measures exactly that, and the other plain benchmarks spin on it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 64);
    return fd;
}

// The client's side, the same for both: connect, send the request, read the answer to its end.
void client_exchange(uint16_t port, const std::string& request, benchmark::State& state,
                     const auto& serve) {
    // Client and server take turns on one thread. That works because the kernel completes the
    // connect from the listener's backlog before anyone accepts, and because 300 bytes of request
    // and 2048 of answer fit in the socket buffers, so neither side has to wait for the other to
    // read.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("connect failed");
        close(client);
        return;
    }
    send(client, request.data(), request.size(), MSG_NOSIGNAL);
    // The server's whole part runs here, between the request and the first read. It must close the
    // connection, as the loop below ends only when recv returns 0 or fails.
    serve();
    char answer[4096];
    size_t got = 0;
    for (ssize_t n; (n = recv(client, answer, sizeof answer, 0)) > 0;) {
        got += static_cast<size_t>(n);
    }
    close(client);
    if (got != ANSWER_SIZE) {
        state.SkipWithError("answer cut short");
    }
}

struct DriverRun {
    // The order matters: the machine is built first and destroyed last, so the driver is loaded
    // and unloaded while it exists. The load is made in the constructor body, once host_port has
    // its value and the settings are filled in.
    pc::Machine machine{pc::BootOptions::for_tests()};
    netkern::Settings settings;
    std::unique_ptr<netkern::ResidentDriverLoad> load;
    uint16_t host_port = free_port();

    DriverRun() {
        // The program side listens on port 80, while clients connect to host_port on the loopback
        // address.
        settings.listen_ports = {{80, host_port}};
        load = std::make_unique<netkern::ResidentDriverLoad>(settings);
    }
    // The registers are taken by value, so the caller's set stays as it was and the results are
    // only in the returned copy. The benchmarks rely on this to issue one prepared set again and
    // again.
    Registers call(Registers regs) {
        pc::int86(*settings.vector, regs);
        return regs;
    }
    // Returns the handle from BX. A handle serves one connection, so the benchmarks call this
    // again after each close.
    uint16_t listen() {
        Registers regs;
        regs.ax = fn::TCP_LISTEN;
        regs.bx = 80;
        return call(regs).bx;
    }
};

void BM_StatusOnIdleListener_Driver(benchmark::State& state) {
    DriverRun run;
    Registers status;
    status.ax = fn::TCP_STATUS;
    status.bx = run.listen();
    for (auto _ : state) {
        Registers out = run.call(status);
        benchmark::DoNotOptimize(out.dx);
    }
}
BENCHMARK(BM_StatusOnIdleListener_Driver);

void BM_StatusOnIdleListener_Plain(benchmark::State& state) {
    int listener = plain_listener();
    for (auto _ : state) {
        // The least a status must do to notice a client: try to accept one.
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        benchmark::DoNotOptimize(fd);
    }
    close(listener);
}
BENCHMARK(BM_StatusOnIdleListener_Plain);

void BM_RoundTrip_Driver(benchmark::State& state) {
    DriverRun run;
    pc::MemoryBlock buffer(4096);
    std::string request(REQUEST_SIZE, 'r');
    // Only the first 2048 of the 4096 bytes are filled. The receive below uses the same block, so
    // part of the answer may be request text by the time it is sent; the client checks only the
    // length.
    pc::write_text(buffer.address(), std::string(ANSWER_SIZE, 'a'));
    uint16_t handle = run.listen();
    for (auto _ : state) {
        client_exchange(run.host_port, request, state, [&] {
            Registers status;
            status.ax = fn::TCP_STATUS;
            status.bx = handle;
            Registers out;
            // The request was sent before this code runs, so the loop just repeats the status call
            // until AX is no longer zero.
            do {
                out = run.call(status);
            } while (out.ax == 0);
            Registers io;
            io.ax = fn::TCP_RECEIVE;
            io.bx = handle;
            io.cx = 1460;
            io.dx = 20;
            io.es = buffer.address().segment;
            io.di = buffer.address().offset;
            run.call(io);
            // BX and ES:DI carry over from the receive, since call left io untouched. Only the
            // function and the count change.
            io.ax = fn::TCP_SEND;
            io.cx = ANSWER_SIZE;
            run.call(io);
            io.ax = fn::TCP_CLOSE;
            run.call(io);
            // The next round's client needs a listener before it connects, so the handle is
            // renewed here. The lambda holds it by reference, and the renewal counts in the round
            // trip's time.
            handle = run.listen();
        });
    }
}
BENCHMARK(BM_RoundTrip_Driver);

void BM_RoundTrip_Plain(benchmark::State& state) {
    int listener = plain_listener();
    uint16_t port = port_of(listener);
    std::string answer(ANSWER_SIZE, 'a');
    char request[1460];
    for (auto _ : state) {
        client_exchange(port, std::string(REQUEST_SIZE, 'r'), state, [&] {
            int fd;
            while ((fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) < 0) {
            }
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            pollfd entry{fd, POLLIN, 0};
            // The accepted socket is non-blocking too, so recv could come back empty-handed if the
            // request had not arrived. The poll waits for it, for up to a second.
            poll(&entry, 1, 1000);
            recv(fd, request, sizeof request, 0);
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            shutdown(fd, SHUT_WR);
            close(fd);
        });
    }
    close(listener);
}
BENCHMARK(BM_RoundTrip_Plain);

constexpr size_t FILE_SIZE = 1024 * 1024;
// One file takes 1048576 / 2048 = 512 send calls. The file size must stay a multiple of the slice,
// or the driver loop would send more than FILE_SIZE.
constexpr size_t SLICE_SIZE = 2048;

// A client on its own thread that connects, reads everything to the server's close and counts it.
struct ReadingClient {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    size_t received = 0;
    std::thread reader;

    // Connects on the caller's thread and starts the reader only on success. The thread keeps a
    // pointer to this object, which therefore must stay in place until finish has joined it.
    explicit ReadingClient(uint16_t port) {
        sockaddr_in address = loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            reader = std::thread([this] {
                char buffer[256 * 1024];
                for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                    received += static_cast<size_t>(n);
                }
            });
        }
    }
    // Joining first makes the count complete and free of races. It has to be called before the
    // object goes, since destroying a thread that is still joinable ends the program. After a
    // failed connect there is no thread and the result is 0.
    size_t finish() {
        if (reader.joinable()) {
            reader.join();
        }
        close(fd);
        return received;
    }
};

void BM_FileUnpaced_Driver(benchmark::State& state) {
    DriverRun run;
    pc::MemoryBlock buffer(SLICE_SIZE);
    pc::write_text(buffer.address(), std::string(SLICE_SIZE, 'f'));
    uint16_t handle = run.listen();
    for (auto _ : state) {
        ReadingClient client(run.host_port);
        Registers status;
        status.ax = fn::TCP_STATUS;
        status.bx = handle;
        // The connection state is in DH, the upper half of DX, hence the shift by 8. Sending
        // starts only once the handle is Established.
        while ((run.call(status).dx >> 8) !=
               static_cast<uint8_t>(driverapi::TcpState::Established)) {
        }
        Registers io;
        io.ax = fn::TCP_SEND;
        io.bx = handle;
        io.cx = SLICE_SIZE;
        io.dx = 20;
        io.es = buffer.address().segment;
        io.di = buffer.address().offset;
        // The results of the single calls are not looked at; a shortfall shows up in the client's
        // total.
        for (size_t sent = 0; sent < FILE_SIZE; sent += SLICE_SIZE) {
            run.call(io);
        }
        // The close has to come before finish, because the reader ends at the server's close and
        // finish waits for the reader.
        io.ax = fn::TCP_CLOSE;
        run.call(io);
        if (client.finish() != FILE_SIZE) {
            state.SkipWithError("answer cut short");
            break;
        }
        handle = run.listen();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
}
// Wall time is used because part of the work is done by the client's thread, which the main
// thread's CPU time leaves out.
BENCHMARK(BM_FileUnpaced_Driver)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FileUnpaced_Plain(benchmark::State& state) {
    int listener = plain_listener();
    uint16_t port = port_of(listener);
    std::string file(FILE_SIZE, 'f');
    for (auto _ : state) {
        ReadingClient client(port);
        int fd;
        // The accepted socket is left blocking, although the listener is not: accept4 does not
        // pass that flag on. A send with a full socket buffer then waits for the client instead of
        // failing.
        while ((fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
        }
        for (size_t sent = 0; sent < FILE_SIZE;) {
            // A send may take less than it was offered, so the next one goes on from the byte
            // after the last one taken.
            ssize_t n = send(fd, file.data() + sent, FILE_SIZE - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        close(fd);
        if (client.finish() != FILE_SIZE) {
            state.SkipWithError("answer cut short");
            break;
        }
    }
    close(listener);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
}
BENCHMARK(BM_FileUnpaced_Plain)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
