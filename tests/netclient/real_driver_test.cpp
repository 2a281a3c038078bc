// The driver client on the real resident driver, with a host client on loopback.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "driverapi/driver_interface.h"
#include "netclient/address_text.h"
#include "netclient/driver_discovery.h"
#include "netclient/tcp_sessions.h"
#include "netkern/resident_driver.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "tests/support/loopback_socket.h"

namespace {

using driverapi::IpAddress;
using netclient::driver_vector;
using netclient::information_block_address;
using netclient::session_slots;
using Clock = std::chrono::steady_clock;
// Limits each of the two waiting loops separately. The steady clock keeps the limit unaffected by
// changes to the system time.
constexpr auto DEADLINE = std::chrono::seconds(5);

class RealDriverTest : public ::testing::Test {
  protected:
    // Runs before the members are destroyed, so the client lets go of its state while the driver
    // and the machine still exist.
    void TearDown() override {
        reset_driver_discovery();
        reset_session_slots();
    }

    // Declared before the driver load and therefore destroyed after it, since the driver lives
    // inside this machine.
    pc::Machine machine{pc::BootOptions::for_tests()};
    std::optional<netkern::ResidentDriverLoad> load;
};

TEST_F(RealDriverTest, ListenReceiveSendCloseOnLoopback) {
    const uint16_t host_port = testing_support::free_port();
    netkern::Settings settings;
    settings.vector = 0x65;
    settings.address = IpAddress::from_octets(127, 0, 0, 1);
    // A host connection to host_port arrives at the listener on port 80 inside the machine.
    settings.listen_ports = {{80, host_port}};
    load.emplace(settings);

    ASSERT_EQ(find_driver(), 0);
    EXPECT_EQ(driver_vector, 0x65);
    // The information block begins with the driver's own address, so its first four bytes must
    // give back the configured one.
    EXPECT_EQ(ip_to_text(IpAddress(pc::read32(information_block_address))), "127.0.0.1");

    uint16_t local_port = 80;
    ASSERT_EQ(tcplisten(0, local_port, 20), 0);
    ASSERT_NE(session_slots[0].handle, 0);

    testing_support::HostSocket client;
    ASSERT_TRUE(client.connect_to(host_port));
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_NO_FATAL_FAILURE(client.send_all(request));

    uint8_t state = 0;
    uint16_t waiting = 0, cx = 0, peer_port = 0;
    IpAddress peer;
    // Both conditions are needed, because the connection can be established before the 18 request
    // bytes have arrived.
    for (auto until = Clock::now() + DEADLINE; Clock::now() < until;) {
        tcpstatus(0, state, waiting, cx, peer, peer_port);
        if (state == static_cast<uint8_t>(driverapi::TcpState::Established) &&
            waiting >= request.size()) {
            break;
        }
        // Gives the driver time to work, as no timer interrupt is raised in this loop.
        driver_poll();
        ::poll(nullptr, 0, 1);
    }
    ASSERT_EQ(state, static_cast<uint8_t>(driverapi::TcpState::Established));
    EXPECT_EQ(waiting, request.size());
    EXPECT_EQ(ip_to_text(peer), "127.0.0.1");
    EXPECT_EQ(peer_port, client.local_port());

    // The string's length is the room offered to the driver. The receive cuts it from 1460 to the
    // 18 bytes that came.
    std::string buffer(1460, ' ');
    EXPECT_EQ(tcpreceive(0, 1460, buffer), 0);
    EXPECT_EQ(buffer, request);

    const std::string answer = "HTTP/1.0 200 OK\r\n\r\nhello";
    EXPECT_EQ(tcpsend(0, answer), 0);
    // Closing straight after the send must not drop the answer still on its way.
    EXPECT_EQ(tcpclose(0), 0);

    // The client gets the whole answer and then the end of the stream.
    std::string received;
    bool ended = false;
    for (auto until = Clock::now() + DEADLINE; !ended && Clock::now() < until;) {
        // The driver needs polling here too, or the queued answer and the close might never reach
        // the client.
        driver_poll();
        pollfd readable{client.fd(), POLLIN, 0};
        if (::poll(&readable, 1, 10) <= 0) {
            continue;
        }
        char chunk[512];
        ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, 0);
        // Zero from recv is the orderly end of the stream, which must come only after the whole
        // answer.
        if (n <= 0) {
            ended = true;
        } else {
            received.append(chunk, static_cast<size_t>(n));
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, answer);
    release_timer_hook();
}

}  // namespace
