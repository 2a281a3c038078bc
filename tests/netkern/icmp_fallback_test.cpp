// Raw IP over the unprivileged ICMP socket, run where the host allows it: a forked child in a
// network namespace of its own, whose ping group range it may open without touching the host's.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driverapi/driver_interface.h"
#include "netkern/host_socket.h"
#include "netkern/icmp.h"
#include "netkern/resident_driver.h"
#include "pc/interrupts.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace netkern_test {
namespace {

using driverapi::ErrorCode;
using driverapi::IpAddress;
using driverapi::Registers;
namespace fn = driverapi::function;

constexpr IpAddress LOOPBACK = IpAddress::from_octets(127, 0, 0, 1);
// Inside the namespace only loopback is up, so nothing routes here.
constexpr IpAddress NO_ROUTE = IpAddress::from_octets(10, 9, 9, 9);
constexpr const char* PING_GROUP_RANGE = "/proc/sys/net/ipv4/ping_group_range";
constexpr const char* EVERY_GROUP = "0 2147483647";
constexpr uint16_t IDENTIFIER = 0xBEEF;
constexpr uint16_t TICKS_PER_SECOND = 18;
constexpr size_t PAYLOAD_SIZE = 20;
constexpr std::byte PAYLOAD_BYTE{0x55};

// What the child found, as its exit status.
enum class Outcome : int {
    Passed = 0,
    NoNamespace,           // unshare refused: the test is skipped
    LoopbackDown,          // the namespace's loopback would not come up
    RangeNotWritten,       // the namespace's ping group range could not be opened
    NoUnprivilegedSocket,  // the host still refuses the socket
    OpenFailed,            // the raw IP open through the interrupt failed
    SendFailed,            // an echo request was refused
    NoReply,               // no echo reply within a second
    ReplyNotAsWritten,     // identifier, sequence, type or payload differ
    BadChecksum,           // the reply's checksum is wrong
    RequestNotOnWire,      // the host's identifier could not be seen on loopback
    SawOwnRequest,         // the session was handed something after its replies
    NoError,               // the injected error did not reach the session
    ErrorNotAsWritten,     // the error's quoted echo is not as the program wrote it
    NoRouteNotRefused,     // an echo with no route was accepted or answered
    RawStillAllowed,       // raw sockets could not be taken away from the child
    Threw,                 // an exception left the child
};

std::string to_string(Outcome outcome) {
    switch (outcome) {
        case Outcome::Passed:
            return "passed";
        case Outcome::NoNamespace:
            return "no network namespace";
        case Outcome::LoopbackDown:
            return "loopback would not come up";
        case Outcome::RangeNotWritten:
            return "ping group range not written";
        case Outcome::NoUnprivilegedSocket:
            return "no unprivileged ICMP socket";
        case Outcome::OpenFailed:
            return "raw IP open failed";
        case Outcome::SendFailed:
            return "echo request refused";
        case Outcome::NoReply:
            return "no echo reply";
        case Outcome::ReplyNotAsWritten:
            return "reply not as written";
        case Outcome::BadChecksum:
            return "reply checksum wrong";
        case Outcome::RequestNotOnWire:
            return "request not seen on loopback";
        case Outcome::SawOwnRequest:
            return "session saw its own request";
        case Outcome::NoError:
            return "injected error not delivered";
        case Outcome::ErrorNotAsWritten:
            return "error's quoted echo not as written";
        case Outcome::NoRouteNotRefused:
            return "echo with no route not refused";
        case Outcome::RawStillAllowed:
            return "raw sockets could not be taken away";
        case Outcome::Threw:
            return "exception in the child";
    }
    return "exit status " + std::to_string(static_cast<int>(outcome));
}

using netkern::byte_at;
using netkern::put_word;
using netkern::word_at;

// An echo request as a program writes it, checksum included.
std::vector<std::byte> echo_request(uint16_t identifier, uint16_t sequence) {
    std::vector<std::byte> message(netkern::icmp::HEADER_SIZE + PAYLOAD_SIZE, PAYLOAD_BYTE);
    message[0] = std::byte{netkern::icmp::ECHO_REQUEST};
    message[1] = std::byte{0};
    put_word(message, netkern::icmp::IDENTIFIER_OFFSET, identifier);
    put_word(message, netkern::icmp::SEQUENCE_OFFSET, sequence);
    netkern::refresh_icmp_checksum(message);
    return message;
}

bool is_echo(std::span<const std::byte> message, uint8_t type, uint16_t identifier,
             uint16_t sequence) {
    return message.size() >= netkern::icmp::HEADER_SIZE && byte_at(message, 0) == type &&
           byte_at(message, 1) == 0 &&
           word_at(message, netkern::icmp::IDENTIFIER_OFFSET) == identifier &&
           word_at(message, netkern::icmp::SEQUENCE_OFFSET) == sequence;
}

// --- The child: everything below runs only after unshare, inside the namespace. ---

bool bring_loopback_up() {
    netkern::Socket control(::socket(AF_INET, SOCK_DGRAM, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!control.valid() || ::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) {
        return false;
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    return ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
}

bool open_every_group_to_ping() {
    std::ofstream(PING_GROUP_RANGE) << EVERY_GROUP << '\n';
    std::ifstream back(PING_GROUP_RANGE);
    unsigned long low = 1, high = 0;
    return static_cast<bool>(back >> low >> high) && low == 0 && high == 2147483647;
}

// Takes CAP_NET_RAW out of the effective set, as an unprivileged user is without it.
bool give_up_raw_sockets() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[CAP_TO_INDEX(CAP_NET_RAW)].effective &= ~CAP_TO_MASK(CAP_NET_RAW);
    if (::syscall(SYS_capset, &header, data) != 0) {
        return false;
    }
    netkern::Socket raw(::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
    return !raw.valid();
}

// The driver as a program calls it: registers through its interrupt, buffers in PC memory.
class RawIpCaller {
  public:
    explicit RawIpCaller(netkern::Settings settings)
        : settings_(std::move(settings)), load_(settings_) {}

    Registers call(Registers regs) {
        pc::int86(*settings_.vector, regs);
        return regs;
    }
    Registers open(IpAddress remote) {
        Registers regs;
        regs.ax = fn::IP_OPEN;
        regs.bx = driverapi::IP_PROTOCOL_ICMP;
        regs.di = remote.low_word();
        regs.si = remote.high_word();
        return call(regs);
    }
    uint8_t send(uint16_t handle, std::span<const std::byte> message) {
        pc::MemoryBlock buffer(message.size());
        pc::write_bytes(buffer.address(), message);
        Registers regs;
        regs.ax = fn::IP_SEND;
        regs.bx = handle;
        regs.cx = static_cast<uint16_t>(message.size());
        regs.es = buffer.address().segment;
        regs.di = buffer.address().offset;
        return call(regs).dl();
    }
    struct Received {
        uint8_t dl;
        std::vector<std::byte> message;
    };
    Received receive(uint16_t handle, uint16_t wait_ticks) {
        constexpr uint16_t ROOM = 1024;
        pc::MemoryBlock buffer(ROOM);
        Registers regs;
        regs.ax = fn::IP_RECEIVE;
        regs.bx = handle;
        regs.cx = ROOM;
        regs.dx = wait_ticks;
        regs.es = buffer.address().segment;
        regs.di = buffer.address().offset;
        Registers out = call(regs);
        auto got = buffer.bytes().first(out.dl() == 0 ? out.ax : 0);
        return {out.dl(), {got.begin(), got.end()}};
    }
    // AX of the status: the size of the message waiting, 0 for none.
    uint16_t waiting(uint16_t handle) {
        Registers regs;
        regs.ax = fn::IP_STATUS;
        regs.bx = handle;
        return call(regs).ax;
    }

  private:
    netkern::Settings settings_;
    pc::Machine machine_{pc::BootOptions::for_tests()};
    netkern::ResidentDriverLoad load_;
};

// The test's own raw socket: it sees each packet on loopback as the wire carries it.
std::optional<std::vector<std::byte>> next_request_on_wire(const netkern::Socket& watch,
                                                           uint16_t sequence) {
    auto give_up = netkern::SteadyClock::now() + std::chrono::seconds(1);
    std::vector<std::byte> packet(2048);
    while (netkern::wait_ready(watch.get(), POLLIN, give_up)) {
        ssize_t got = ::recv(watch.get(), packet.data(), packet.size(), MSG_DONTWAIT);
        if (got < static_cast<ssize_t>(netkern::icmp::IP_HEADER_MIN + netkern::icmp::HEADER_SIZE)) {
            continue;
        }
        auto bytes = std::span(packet).first(static_cast<size_t>(got));
        size_t header = size_t{byte_at(bytes, 0) & 0x0Fu} * 4;
        auto message = bytes.subspan(header);
        if (byte_at(message, 0) == netkern::icmp::ECHO_REQUEST &&
            word_at(message, netkern::icmp::SEQUENCE_OFFSET) == sequence) {
            return std::vector<std::byte>(bytes.begin(), bytes.end());
        }
    }
    return std::nullopt;
}

// A host-unreachable error about a request as it went on the wire, quoting its IP header and
// the first 8 bytes of its message, as a router commonly does.
bool inject_unreachable(const netkern::Socket& watch, std::span<const std::byte> request_packet) {
    constexpr uint8_t HOST_UNREACHABLE = 1;
    size_t header = size_t{byte_at(request_packet, 0) & 0x0Fu} * 4;
    auto quoted = request_packet.first(header + netkern::icmp::HEADER_SIZE);
    std::vector<std::byte> error(netkern::icmp::HEADER_SIZE);
    error[0] = std::byte{netkern::icmp::DESTINATION_UNREACHABLE};
    error[1] = std::byte{HOST_UNREACHABLE};
    error.insert(error.end(), quoted.begin(), quoted.end());
    netkern::refresh_icmp_checksum(error);
    sockaddr_in to = netkern::socket_address(LOOPBACK, 0);
    return ::sendto(watch.get(), error.data(), error.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(error.size());
}

Outcome echo_exchange(RawIpCaller& driver, uint16_t handle, const netkern::Socket& watch) {
    for (uint16_t sequence : {0x0102, 0x0103}) {
        auto request = echo_request(IDENTIFIER, sequence);
        if (driver.send(handle, request) != 0) {
            return Outcome::SendFailed;
        }
        if (!next_request_on_wire(watch, sequence)) {
            return Outcome::RequestNotOnWire;
        }
        auto reply = driver.receive(handle, TICKS_PER_SECOND);
        if (reply.dl != 0) {
            return Outcome::NoReply;
        }
        std::span<const std::byte> message(reply.message);
        if (message.size() != request.size() ||
            !is_echo(message, netkern::icmp::ECHO_REPLY, IDENTIFIER, sequence) ||
            !std::equal(message.begin() + netkern::icmp::HEADER_SIZE, message.end(),
                        request.begin() + netkern::icmp::HEADER_SIZE)) {
            return Outcome::ReplyNotAsWritten;
        }
        if (netkern::internet_checksum(message) != 0) {
            return Outcome::BadChecksum;
        }
    }
    // Both requests looped back past the session's socket: nothing else may wait.
    ::poll(nullptr, 0, 50);
    return driver.waiting(handle) == 0 ? Outcome::Passed : Outcome::SawOwnRequest;
}

Outcome error_about_an_echo(RawIpCaller& driver, uint16_t handle, const netkern::Socket& watch) {
    constexpr uint16_t SEQUENCE = 0x0201;
    auto request = echo_request(IDENTIFIER, SEQUENCE);
    if (driver.send(handle, request) != 0) {
        return Outcome::SendFailed;
    }
    auto on_wire = next_request_on_wire(watch, SEQUENCE);
    if (!on_wire) {
        return Outcome::RequestNotOnWire;
    }
    // Its reply comes first; then the error about it.
    if (driver.receive(handle, TICKS_PER_SECOND).dl != 0) {
        return Outcome::NoReply;
    }
    if (!inject_unreachable(watch, *on_wire)) {
        return Outcome::NoError;
    }
    auto error = driver.receive(handle, TICKS_PER_SECOND);
    std::span<const std::byte> message(error.message);
    constexpr size_t QUOTE = netkern::icmp::HEADER_SIZE + netkern::icmp::IP_HEADER_MIN;
    if (error.dl != 0 || message.size() < QUOTE ||
        byte_at(message, 0) != netkern::icmp::DESTINATION_UNREACHABLE) {
        return Outcome::NoError;
    }
    auto quoted_ip = message.subspan(netkern::icmp::HEADER_SIZE, netkern::icmp::IP_HEADER_MIN);
    bool to_remote = byte_at(quoted_ip, 9) == netkern::icmp::IP_PROTOCOL &&
                     byte_at(quoted_ip, 16) == 127 && byte_at(quoted_ip, 19) == 1;
    // The quoted start of the echo is the program's own: its identifier, sequence and checksum.
    auto quoted_echo = message.subspan(QUOTE);
    bool as_written = quoted_echo.size() == netkern::icmp::HEADER_SIZE &&
                      std::equal(quoted_echo.begin(), quoted_echo.end(), request.begin());
    if (byte_at(message, 1) != 1 || netkern::internet_checksum(message) != 0 || !to_remote ||
        !as_written) {
        return Outcome::ErrorNotAsWritten;
    }
    return Outcome::Passed;
}

Outcome echo_with_no_route(RawIpCaller& driver) {
    Registers opened = driver.open(NO_ROUTE);
    if (opened.dl() != 0) {
        return Outcome::OpenFailed;
    }
    uint8_t sent = driver.send(opened.bx, echo_request(IDENTIFIER, 0x0301));
    auto answer = driver.receive(opened.bx, 2);
    return sent == static_cast<uint8_t>(ErrorCode::BadSession) &&
                   answer.dl == static_cast<uint8_t>(ErrorCode::Timeout)
               ? Outcome::Passed
               : Outcome::NoRouteNotRefused;
}

Outcome run_in_own_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return Outcome::NoNamespace;
    }
    if (!bring_loopback_up()) {
        return Outcome::LoopbackDown;
    }
    if (!open_every_group_to_ping()) {
        return Outcome::RangeNotWritten;
    }
    if (netkern::Socket probe(::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP)); !probe.valid()) {
        return Outcome::NoUnprivilegedSocket;
    }
    netkern::Socket watch = netkern::open_socket(SOCK_RAW, IPPROTO_ICMP);

    netkern::Settings settings;
    settings.address = LOOPBACK;
    settings.listen_ports.clear();
    {
        settings.icmp = netkern::IcmpSocketChoice::Unprivileged;  // even though we are root
        RawIpCaller driver(settings);
        Registers opened = driver.open(LOOPBACK);
        if (opened.dl() != 0) {
            return Outcome::OpenFailed;
        }
        for (auto part : {echo_exchange, error_about_an_echo}) {
            if (Outcome outcome = part(driver, opened.bx, watch); outcome != Outcome::Passed) {
                return outcome;
            }
        }
        if (Outcome outcome = echo_with_no_route(driver); outcome != Outcome::Passed) {
            return outcome;
        }
    }
    // Without the right to raw sockets the driver's own choice falls back to this socket.
    if (!give_up_raw_sockets()) {
        return Outcome::RawStillAllowed;
    }
    settings.icmp = netkern::IcmpSocketChoice::Automatic;
    RawIpCaller driver(settings);
    Registers opened = driver.open(LOOPBACK);
    if (opened.dl() != 0) {
        return Outcome::OpenFailed;
    }
    return echo_exchange(driver, opened.bx, watch);
}

// --- The parent: forks, waits a bounded time, and asserts on what the child found. ---

std::string file_text(const char* path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

std::optional<Outcome> wait_for(pid_t child, std::chrono::seconds limit) {
    auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        ::poll(nullptr, 0, 10);
    }
    if (!WIFEXITED(status)) {
        return std::nullopt;
    }
    return static_cast<Outcome>(WEXITSTATUS(status));
}

TEST(IcmpFallbackTest, UnprivilegedSocketRestoresTheEchoAsWrittenInAnOwnNamespace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a network namespace of its own needs root";
    }
    std::string host_range = file_text(PING_GROUP_RANGE);
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Outcome outcome = Outcome::Threw;
        try {
            outcome = run_in_own_namespace();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "child: %s\n", error.what());
        }
        std::fflush(nullptr);
        ::_exit(static_cast<int>(outcome));
    }
    std::optional<Outcome> outcome = wait_for(child, std::chrono::seconds(10));
    EXPECT_EQ(file_text(PING_GROUP_RANGE), host_range) << "the host's own range changed";
    ASSERT_TRUE(outcome) << "the child hung or died by a signal";
    if (*outcome == Outcome::NoNamespace) {
        GTEST_SKIP() << "the host allows no network namespace here";
    }
    EXPECT_EQ(to_string(*outcome), to_string(Outcome::Passed));
}

}  // namespace
}  // namespace netkern_test
