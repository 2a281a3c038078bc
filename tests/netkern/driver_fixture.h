#pragma once
// A unit-test PC with the resident driver loaded on loopback, a way to call it through its
// interrupt, and plain host sockets for the test's side of each exchange.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driverapi/driver_interface.h"
#include "netkern/driver.h"
#include "netkern/resident_driver.h"
#include "pc/interrupts.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "tests/support/loopback_socket.h"

namespace netkern_test {

using driverapi::ErrorCode;
using driverapi::IpAddress;
using driverapi::Registers;
using driverapi::TcpState;
namespace fn = driverapi::function;

constexpr IpAddress LOOPBACK = IpAddress::from_octets(127, 0, 0, 1);

using testing_support::free_port;
using testing_support::HostSocket;
using testing_support::loopback;

inline std::string text_of(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A unit-test machine with the driver loaded at its vector.
class DriverTest : public ::testing::Test {
  protected:
    // Settings the test may change before load().
    netkern::Settings settings;

    // The PC of a unit test; a test of breaks boots one with signals on.
    explicit DriverTest(const pc::BootOptions& options = pc::BootOptions::for_tests())
        : machine(options) {
        settings.vector = driverapi::DEFAULT_DRIVER_VECTOR;
        settings.address = IpAddress::from_octets(10, 1, 2, 99);
        settings.netmask = IpAddress::from_octets(255, 255, 255, 0);
        settings.gateway = IpAddress::from_octets(10, 1, 2, 1);
        settings.name_server = IpAddress::from_octets(10, 1, 2, 53);
        settings.domains = {"example.org", "lan"};
        settings.listen_address = LOOPBACK;
        settings.listen_ports.clear();
    }

    void load() { driver_load = std::make_unique<netkern::ResidentDriverLoad>(settings); }

    // Maps local port 80 to a free host port and loads; returns that host port.
    uint16_t load_with_http_port() {
        uint16_t port = free_port();
        settings.listen_ports = {{80, port}};
        load();
        return port;
    }

    netkern::ResidentDriver& driver() { return *driver_load->driver(); }

    Registers call(Registers regs) {
        pc::int86(*settings.vector, regs);
        return regs;
    }
    Registers call(uint16_t ax, uint16_t bx = 0) {
        Registers regs;
        regs.ax = ax;
        regs.bx = bx;
        return call(regs);
    }

    // An open of any kind: BX local port or protocol, CX remote port, DI:SI address, DX wait.
    Registers open(uint16_t ax, uint16_t bx, uint16_t remote_port, IpAddress remote,
                   uint16_t wait = 0) {
        return call({.ax = ax,
                     .bx = bx,
                     .cx = remote_port,
                     .dx = wait,
                     .si = remote.high_word(),
                     .di = remote.low_word()});
    }

    uint16_t listen(uint16_t local_port = 80) {
        Registers out = call(fn::TCP_LISTEN, local_port);
        EXPECT_EQ(out.dl(), 0);
        return out.bx;
    }

    struct Status {
        uint8_t dl, state;
        uint16_t waiting, cx;
        IpAddress peer;
        uint16_t peer_port;
    };
    Status status(uint16_t handle) {
        Registers out = call(fn::TCP_STATUS, handle);
        Status s{out.dl(), out.dh(), out.ax, out.cx, {}, 0};
        if (out.dl() == 0) {
            driverapi::FarPtr record{out.es, out.di};
            s.peer = IpAddress(pc::read32(record + driverapi::session_record::PEER_ADDRESS));
            s.peer_port = static_cast<uint16_t>(
                (pc::read8(record + driverapi::session_record::PEER_PORT) << 8) |
                pc::read8(record + driverapi::session_record::PEER_PORT + 1));
        }
        return s;
    }

    // Polls the status until the state is not the given one (bounded).
    Status status_after(uint16_t handle, TcpState leaving) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        Status s = status(handle);
        while (s.state == static_cast<uint8_t>(leaving) &&
               std::chrono::steady_clock::now() < give_up) {
            ::poll(nullptr, 0, 1);
            s = status(handle);
        }
        return s;
    }

    // Polls the status until bytes wait or the peer ended (bounded).
    Status status_with_input(uint16_t handle) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        Status s = status(handle);
        while (s.waiting == 0 && s.state == static_cast<uint8_t>(TcpState::Established) &&
               std::chrono::steady_clock::now() < give_up) {
            ::poll(nullptr, 0, 1);
            s = status(handle);
        }
        return s;
    }

    struct Received {
        uint8_t dl;
        std::string data;
    };
    // A send or receive of any kind: BX handle, CX count, ES:DI buffer, DX wait.
    Registers transfer(uint16_t ax, uint16_t handle, uint16_t count, driverapi::FarPtr buffer,
                       uint16_t wait = 0) {
        return call({.ax = ax,
                     .bx = handle,
                     .cx = count,
                     .dx = wait,
                     .di = buffer.offset,
                     .es = buffer.segment});
    }

    Received receive(uint16_t ax, uint16_t handle, uint16_t room, uint16_t wait) {
        pc::MemoryBlock buffer(room == 0 ? 1 : room);
        Registers out = transfer(ax, handle, room, buffer.address(), wait);
        return {out.dl(), text_of(buffer.bytes().first(out.ax))};
    }
    Received tcp_receive(uint16_t handle, uint16_t room, uint16_t wait_s = 1) {
        return receive(fn::TCP_RECEIVE, handle, room, wait_s);
    }

    uint8_t send(uint16_t ax, uint16_t handle, std::string_view data, uint16_t wait = 0) {
        pc::MemoryBlock buffer(data.empty() ? 1 : data.size());
        pc::write_text(buffer.address(), data);
        return transfer(ax, handle, static_cast<uint16_t>(data.size()), buffer.address(), wait)
            .dl();
    }
    uint8_t tcp_send(uint16_t handle, std::string_view data, uint16_t wait_s = 5) {
        return send(fn::TCP_SEND, handle, data, wait_s);
    }
    uint8_t tcp_close(uint16_t handle) {
        return call({.ax = fn::TCP_CLOSE, .bx = handle, .dx = 20}).dl();
    }

    pc::Machine machine;
    std::unique_ptr<netkern::ResidentDriverLoad> driver_load;
};

constexpr uint8_t state_code(TcpState state) {
    return static_cast<uint8_t>(state);
}
constexpr uint8_t code(ErrorCode error) {
    return static_cast<uint8_t>(error);
}

}  // namespace netkern_test
