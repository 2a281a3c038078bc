// UDP and raw IP through the driver's interrupt, against loopback.

#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "netkern/icmp.h"
#include "tests/netkern/driver_fixture.h"

namespace netkern_test {
namespace {

class DatagramTest : public DriverTest {
  protected:
    struct DatagramStatus {
        uint8_t dl;
        uint16_t size, queued;
        IpAddress source, remote;
        uint16_t source_port;
    };
    DatagramStatus datagram_status(uint16_t ax, uint16_t handle) {
        Registers out = call(ax, handle);
        DatagramStatus s{out.dl(), out.ax, out.cx, {}, {}, 0};
        if (out.dl() == 0) {
            driverapi::FarPtr block{out.es, out.di};
            s.source = IpAddress(pc::read32(block));
            s.remote = IpAddress(pc::read32(block + 4));
            s.source_port =
                static_cast<uint16_t>((pc::read8(block + 8) << 8) | pc::read8(block + 9));
        }
        return s;
    }

    // The driver loaded with remote port 53 mapped to the peer, and a UDP session opened to port
    // 53 at this address.
    Registers open_to_peer(IpAddress remote = LOOPBACK) {
        peer.bind_to(0);
        settings.remote_ports = {{53, peer.local_port()}};
        load();
        return open(fn::UDP_OPEN, 0, 53, remote);
    }
    // The peer sends a datagram to the session at this local port.
    void peer_sends(uint16_t session_port, std::string_view data) {
        const sockaddr_in session = loopback(session_port);
        ASSERT_EQ(::sendto(peer.fd(), data.data(), data.size(), 0,
                           reinterpret_cast<const sockaddr*>(&session), sizeof session),
                  static_cast<ssize_t>(data.size()));
    }

    HostSocket peer{SOCK_DGRAM};
};

TEST_F(DatagramTest, UdpExchangeWithAnEchoServerThroughTheRemotePortMap) {
    Registers opened = open_to_peer();
    ASSERT_EQ(opened.dl(), 0);
    uint16_t handle = opened.bx;
    EXPECT_NE(opened.ax, 0);  // the local port the host chose
    DatagramStatus idle = datagram_status(fn::UDP_STATUS, handle);
    EXPECT_EQ(idle.size, 0);
    EXPECT_EQ(idle.queued, 0);
    EXPECT_EQ(idle.remote, LOOPBACK);

    ASSERT_EQ(send(fn::UDP_SEND, handle, "query"), 0);
    char request[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ASSERT_EQ(::recvfrom(peer.fd(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from),
                         &length),
              5);
    EXPECT_EQ(ntohs(from.sin_port), opened.ax);
    ::sendto(peer.fd(), "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), length);
    ::sendto(peer.fd(), "second!", 7, 0, reinterpret_cast<sockaddr*>(&from), length);

    // 18 ticks: about a second.
    Received first = receive(fn::UDP_RECEIVE, handle, 512, 18);
    EXPECT_EQ(first.dl, 0);
    EXPECT_EQ(first.data, "answer");
    DatagramStatus waiting = datagram_status(fn::UDP_STATUS, handle);
    EXPECT_EQ(waiting.size, 7);
    EXPECT_EQ(waiting.queued, 1);
    EXPECT_EQ(waiting.source, LOOPBACK);
    EXPECT_EQ(waiting.source_port, 53);
    // A datagram longer than the room is cut to it, and the call says so.
    Received cut = receive(fn::UDP_RECEIVE, handle, 3, 18);
    EXPECT_EQ(cut.dl, code(ErrorCode::BufferOverflow));
    EXPECT_EQ(cut.data, "sec");
    // Nothing more: the wait limit passes.
    EXPECT_EQ(receive(fn::UDP_RECEIVE, handle, 512, 2).dl, code(ErrorCode::Timeout));
    EXPECT_EQ(call(fn::UDP_CLOSE, handle).dl(), 0);
}

TEST_F(DatagramTest, AnEmptyDatagramIsDroppedAndHidesNothingAfterIt) {
    Registers opened = open_to_peer();
    ASSERT_EQ(opened.dl(), 0);
    uint16_t handle = opened.bx;
    auto watched = [&] {
        std::vector<pollfd> fds;
        driver().collect_idle_fds(fds);
        return fds;
    };
    ASSERT_EQ(watched().size(), 1u);
    const int session_fd = watched()[0].fd;

    peer_sends(opened.ax, "");
    pollfd arrived{session_fd, POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 5000), 1);
    // Nothing a program could receive waits, and the idle wait still watches for what comes.
    DatagramStatus empty = datagram_status(fn::UDP_STATUS, handle);
    EXPECT_EQ(empty.dl, 0);
    EXPECT_EQ(empty.size, 0);
    EXPECT_EQ(empty.queued, 0);
    EXPECT_EQ(watched().size(), 1u);

    peer_sends(opened.ax, "after");
    DatagramStatus next = datagram_status(fn::UDP_STATUS, handle);
    for (int looks = 0; next.size == 0 && looks < 5000; ++looks) {
        ::poll(nullptr, 0, 1);
        next = datagram_status(fn::UDP_STATUS, handle);
    }
    EXPECT_EQ(next.size, 5);
    EXPECT_EQ(next.queued, 1);
    EXPECT_EQ(watched().size(), 0u);  // told what waits: nothing new to wake for
    EXPECT_EQ(receive(fn::UDP_RECEIVE, handle, 512, 18).data, "after");
    EXPECT_EQ(watched().size(), 1u);
}

// More datagrams than the session's queue holds, then the one the program waits for: the rest
// wait in the host socket, so each is received in its turn and the last is not lost.
TEST_F(DatagramTest, AFloodBeyondTheQueueDelaysTheLastDatagramButKeepsIt) {
    Registers opened = open_to_peer();
    ASSERT_EQ(opened.dl(), 0);
    const uint16_t handle = opened.bx;
    const size_t flood = netkern::MAX_QUEUED_DATAGRAMS + 8;
    std::vector<std::string> sent;
    for (size_t i = 0; i < flood; ++i) {
        sent.push_back("stray " + std::to_string(i));
    }
    sent.push_back("answer");
    for (const std::string& datagram : sent) {
        ASSERT_NO_FATAL_FAILURE(peer_sends(opened.ax, datagram));
    }
    // All of them are in the session's host socket before the driver looks.
    ::poll(nullptr, 0, 50);
    EXPECT_EQ(datagram_status(fn::UDP_STATUS, handle).queued, netkern::MAX_QUEUED_DATAGRAMS);

    std::vector<std::string> received;
    for (size_t i = 0; i < sent.size(); ++i) {
        Received got = receive(fn::UDP_RECEIVE, handle, 512, 18);
        ASSERT_EQ(got.dl, 0) << i;
        received.push_back(got.data);
    }
    EXPECT_EQ(received, sent);
    EXPECT_EQ(receive(fn::UDP_RECEIVE, handle, 512, 0).dl, code(ErrorCode::Timeout));
}

// 0.0.0.0 is no host: the host would deliver the datagrams to whatever listens on this machine.
TEST_F(DatagramTest, AUdpSessionToAddressZeroIsRefusedAndSendsNothing) {
    Registers opened = open_to_peer(IpAddress{});
    EXPECT_EQ(opened.dl(), code(ErrorCode::NotAttached));
    EXPECT_EQ(send(fn::UDP_SEND, opened.bx, "query"), code(ErrorCode::BadHandle));
    EXPECT_FALSE(peer.readable_within(std::chrono::milliseconds(50)));
    // The session the address would have named is no session at all.
    EXPECT_EQ(call(fn::UDP_CLOSE, opened.bx).dl(), code(ErrorCode::BadHandle));
}

TEST_F(DatagramTest, RawIpOpensOnlyForIcmp) {
    load();
    EXPECT_EQ(open(fn::IP_OPEN, 17, 0, LOOPBACK).dl(), code(ErrorCode::BadCall));
}

// An echo request as a program writes it: identifier and sequence high byte first, checksum.
std::string echo_request(uint16_t identifier, uint16_t sequence) {
    std::string message(8 + 20, '\x55');
    message[0] = 8;
    message[1] = 0;
    message[2] = message[3] = 0;
    message[4] = static_cast<char>(identifier >> 8);
    message[5] = static_cast<char>(identifier & 0xFF);
    message[6] = static_cast<char>(sequence >> 8);
    message[7] = static_cast<char>(sequence & 0xFF);
    uint16_t sum = netkern::internet_checksum(std::as_bytes(std::span(message)));
    message[2] = static_cast<char>(sum >> 8);
    message[3] = static_cast<char>(sum & 0xFF);
    return message;
}

bool unprivileged_icmp_allowed() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

class IcmpEchoTest : public DatagramTest,
                     public ::testing::WithParamInterface<netkern::IcmpSocketChoice> {};

TEST_P(IcmpEchoTest, EchoToLoopbackComesBackAsWrittenAndNeverShowsTheRequest) {
    settings.icmp = GetParam();
    if (GetParam() == netkern::IcmpSocketChoice::Raw && geteuid() != 0) {
        GTEST_SKIP() << "raw sockets need root";
    }
    if (GetParam() == netkern::IcmpSocketChoice::Unprivileged && !unprivileged_icmp_allowed()) {
        GTEST_SKIP() << "the host allows no unprivileged ICMP socket to this group";
    }
    load();
    Registers opened = open(fn::IP_OPEN, driverapi::IP_PROTOCOL_ICMP, 0, LOOPBACK);
    ASSERT_EQ(opened.dl(), 0);
    uint16_t handle = opened.bx;

    const uint16_t identifier = 0xBEEF;
    // A raw socket sees every ICMP message on loopback, other processes' echoes and port
    // unreachables among them: only messages carrying this session's identifier count.
    auto ours = [&](const std::string& message) {
        return message.size() >= 8 && ((static_cast<uint8_t>(message[4]) << 8) |
                                       static_cast<uint8_t>(message[5])) == identifier;
    };
    constexpr int OTHERS_TOLERATED = 64;
    for (uint16_t sequence : {1, 2}) {
        ASSERT_EQ(send(fn::IP_SEND, handle, echo_request(identifier, sequence)), 0);
        Received reply = receive(fn::IP_RECEIVE, handle, 512, 18);
        for (int other = 0; reply.dl == 0 && !ours(reply.data) && other < OTHERS_TOLERATED;
             ++other) {
            reply = receive(fn::IP_RECEIVE, handle, 512, 18);
        }
        ASSERT_EQ(reply.dl, 0) << sequence;
        ASSERT_EQ(reply.data.size(), 28u);
        auto byte = [&](size_t i) { return static_cast<uint8_t>(reply.data[i]); };
        EXPECT_EQ(byte(0), 0);  // echo reply, not our own request
        EXPECT_EQ((byte(6) << 8) | byte(7), sequence);
        EXPECT_EQ(netkern::internet_checksum(std::as_bytes(std::span(reply.data))), 0);
        EXPECT_EQ(reply.data.substr(8), std::string(20, '\x55'));
    }
    // Nothing else of ours waits: the session saw neither request.
    ::poll(nullptr, 0, 50);
    for (int other = 0;
         datagram_status(fn::IP_STATUS, handle).size != 0 && other < OTHERS_TOLERATED; ++other) {
        EXPECT_FALSE(ours(receive(fn::IP_RECEIVE, handle, 512, 0).data));
    }
    EXPECT_EQ(call(fn::IP_CLOSE, handle).dl(), 0);
}

INSTANTIATE_TEST_SUITE_P(HostSockets, IcmpEchoTest,
                         ::testing::Values(netkern::IcmpSocketChoice::Raw,
                                           netkern::IcmpSocketChoice::Unprivileged));

}  // namespace
}  // namespace netkern_test
