#include "netclient/datagram_operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/netclient/netclient_fixture.h"

namespace {

using driverapi::IpAddress;
using driverapi::Registers;
using netclient::DatagramStatusBlock;

namespace function = driverapi::function;

const IpAddress ADDRESS_192_168_0_1 = IpAddress::from_octets(192, 168, 0, 1);

struct DatagramCase {
    std::string name;
    std::function<uint16_t()> operation;
    uint16_t ax;
    std::optional<uint16_t> bx{}, cx{}, dx{}, si{}, di{}, bp{};
    std::optional<std::string> buffer_in{};
};

void PrintTo(const DatagramCase& c, std::ostream* os) {
    *os << c.name;
}

using DatagramOperationsTest = DriverClientTest;

class DatagramRegisterTest : public DriverClientTest,
                             public ::testing::WithParamInterface<DatagramCase> {};

TEST_P(DatagramRegisterTest, LoadsTheRegistersAfterTheFlagReadsZero) {
    const DatagramCase& c = GetParam();
    auto& d = found_driver();
    d.hold_critical_flag(1);
    const int reads_before = d.critical_flag_reads();

    c.operation();

    ASSERT_EQ(d.calls().size(), 1u);
    const auto& call = d.calls()[0];
    EXPECT_EQ(call.critical_flag_reads, reads_before + 2);
    const Registers& in = call.in;
    EXPECT_EQ(in.ax, c.ax);
    for (auto [expected, actual, reg] :
         {std::tuple{c.bx, in.bx, "BX"}, std::tuple{c.cx, in.cx, "CX"},
          std::tuple{c.dx, in.dx, "DX"}, std::tuple{c.si, in.si, "SI"},
          std::tuple{c.di, in.di, "DI"}, std::tuple{c.bp, in.bp, "BP"}}) {
        if (expected) {
            EXPECT_EQ(actual, *expected) << reg;
        }
    }
    if (c.buffer_in) {
        EXPECT_EQ(call.buffer_in, *c.buffer_in);
    }
}

uint16_t udp_open_to(IpAddress address) {
    uint16_t handle = 0, port = 0;
    return udpopen(handle, port, address, 53);
}

uint16_t receive_with(uint16_t (*receive)(uint16_t, std::string&, uint16_t&, uint16_t&,
                                          uint16_t&)) {
    std::string buffer;
    uint16_t count = 0, bp = 0, si = 0;
    return receive(5, buffer, count, bp, si);
}

uint16_t send_with(uint16_t (*send)(uint16_t, std::string_view, uint16_t&, uint16_t, uint16_t),
                   std::string_view data) {
    uint16_t ax = 0;
    return send(5, data, ax, 32, 0);
}

uint16_t status_with(uint16_t (*status)(uint16_t, uint16_t&, uint16_t&, DatagramStatusBlock&)) {
    uint16_t count = 0, cx = 0;
    DatagramStatusBlock block{};
    return status(5, count, cx, block);
}

const std::string ROOM = std::string(4096, ' ');

INSTANTIATE_TEST_SUITE_P(
    Operations, DatagramRegisterTest,
    ::testing::Values(
        DatagramCase{"UdpOpenSplitsTheAddress", [] { return udp_open_to(ADDRESS_192_168_0_1); },
                     function::UDP_OPEN, 0, 53, 0, 0 + 256 * 1, 192 + 256 * 168},
        DatagramCase{"UdpClose", [] { return udpclose(5); }, function::UDP_CLOSE, 5},
        DatagramCase{"UdpReceiveHandsFullRoom",
                     [] { return receive_with(udpreceive); },
                     function::UDP_RECEIVE,
                     5,
                     4096,
                     1536,
                     {},
                     {},
                     {},
                     ROOM},
        DatagramCase{"UdpSendEmpty",
                     [] { return send_with(udpsend, ""); },
                     function::UDP_SEND,
                     5,
                     0,
                     {},
                     0,
                     {},
                     32,
                     ""},
        DatagramCase{"UdpSend",
                     [] { return send_with(udpsend, "query"); },
                     function::UDP_SEND,
                     5,
                     5,
                     {},
                     0,
                     {},
                     32,
                     "query"},
        DatagramCase{"UdpStatus", [] { return status_with(udpstatus); }, function::UDP_STATUS, 5},
        DatagramCase{"IpOpenTakesTheProtocol",
                     [] {
                         uint16_t handle = 0;
                         return ipopen(handle, driverapi::IP_PROTOCOL_ICMP, ADDRESS_192_168_0_1);
                     },
                     function::IP_OPEN,
                     1,
                     {},
                     0,
                     0x0100,
                     0xA8C0},
        DatagramCase{"IpClose", [] { return ipclose(5); }, function::IP_CLOSE, 5},
        DatagramCase{"IpReceive",
                     [] { return receive_with(ipreceive); },
                     function::IP_RECEIVE,
                     5,
                     4096,
                     1536,
                     {},
                     {},
                     {},
                     ROOM},
        DatagramCase{"IpSend",
                     [] { return send_with(ipsend, "echo"); },
                     function::IP_SEND,
                     5,
                     4,
                     {},
                     0,
                     {},
                     32,
                     "echo"},
        DatagramCase{"IpStatus", [] { return status_with(ipstatus); }, function::IP_STATUS, 5}),
    [](const auto& info) { return info.param.name; });

TEST_F(DatagramOperationsTest, OpensReturnTheHandleAndLocalPort) {
    auto& d = found_driver();
    d.script(function::UDP_OPEN, {.ax = 3001, .bx = 42, .dl = 0});
    uint16_t handle = 0, port = 0;
    EXPECT_EQ(udpopen(handle, port, ADDRESS_192_168_0_1, 53), 0);
    EXPECT_EQ(handle, 42);
    EXPECT_EQ(port, 3001);

    d.script(function::IP_OPEN, {.ax = 999, .bx = 43, .dl = 3});
    EXPECT_EQ(ipopen(handle, 1, ADDRESS_192_168_0_1), 3);
    EXPECT_EQ(handle, 43);
}

TEST_F(DatagramOperationsTest, ReceiveLeavesFourKilobytesWithTheDatagramAtTheFront) {
    auto& d = found_driver();
    d.script(function::UDP_RECEIVE, {.si = 9, .bp = 7, .bytes_to_buffer = "answer"});
    d.script(function::UDP_RECEIVE, {.ax = 0});

    std::string buffer = "old contents";
    uint16_t count = 0, bp = 0, si = 0;
    EXPECT_EQ(udpreceive(5, buffer, count, bp, si), 0);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(bp, 7);
    EXPECT_EQ(si, 9);
    EXPECT_EQ(buffer, "answer" + std::string(4090, ' '));

    // Nothing received: the blanks stay.
    EXPECT_EQ(udpreceive(5, buffer, count, bp, si), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buffer, ROOM);
}

TEST_F(DatagramOperationsTest, SendReturnsTheDriversAx) {
    auto& d = found_driver();
    d.script(function::IP_SEND, {.ax = 77, .dl = 9});
    uint16_t ax = 0;
    EXPECT_EQ(ipsend(5, "x", ax, 0, 0), 9);
    EXPECT_EQ(ax, 77);
}

TEST_F(DatagramOperationsTest, StatusBlockIsReadOnlyAfterASuccessfulCall) {
    auto& d = found_driver();
    const std::string block_bytes = "0123456789";
    d.script(function::UDP_STATUS, {.ax = 48, .cx = 3, .record = block_bytes});
    d.script(function::UDP_STATUS, {.ax = 1, .cx = 2, .dl = 4, .record = "XXXXXXXXXX"});

    uint16_t count = 0, cx = 0;
    DatagramStatusBlock block{};
    EXPECT_EQ(udpstatus(5, count, cx, block), 0);
    EXPECT_EQ(count, 48);
    EXPECT_EQ(cx, 3);
    EXPECT_EQ(std::string(block.begin(), block.end()), block_bytes);

    EXPECT_EQ(udpstatus(5, count, cx, block), 4);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(cx, 2);
    EXPECT_EQ(std::string(block.begin(), block.end()), block_bytes);
}

TEST_F(DatagramOperationsTest, ClosingAHandleThatIsNotOpenReturnsTheDriversCode) {
    auto& d = found_driver();
    d.script(function::UDP_CLOSE, {.dl = 4});
    d.script(function::IP_CLOSE, {.dl = 4});
    EXPECT_EQ(udpclose(5), 4);
    EXPECT_EQ(ipclose(5), 4);
    EXPECT_EQ(d.calls().size(), 2u);
}

}  // namespace
