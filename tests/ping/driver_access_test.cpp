// Finding the driver among the vectors and what each wrapper hands it and keeps.

#include "ping/driver_access.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "driverapi/driver_interface.h"
#include "pc/memory.h"
#include "tests/ping/ping_fixture.h"

namespace {

namespace function = driverapi::function;
using driverapi::ErrorCode;
using driverapi::FarPtr;
using driverapi::IpAddress;
using testing_support::Answer;
using testing_support::StandinDriver;

class DriverAccessTest : public PingTest {};

TEST_F(DriverAccessTest, ANullVectorIsSkippedWithoutReadingThroughIt) {
    StandinDriver high(0x70);
    // Set after the stand-in's own watch, which this one replaces.
    int reads_through_null = 0;
    // A search that followed a null vector would look for the signature at this address, so the
    // watch counts such reads.
    pc::set_read_watch(FarPtr{0, driverapi::SIGNATURE_OFFSET}, [&] { ++reads_through_null; });
    EXPECT_TRUE(ping::locate_driver());
    // The callback refers to a local counter, so it is taken off before the test returns.
    pc::set_read_watch(FarPtr{0, driverapi::SIGNATURE_OFFSET}, {});
    EXPECT_EQ(reads_through_null, 0);
    EXPECT_EQ(ping::state.interrupt_number, 0x70);
    EXPECT_EQ(ping::state.current_driver_info, high.info_block());
}

TEST_F(DriverAccessTest, TheLowestVectorThatAnswersTheProbeWins) {
    StandinDriver wrong_signature(0x60, "TCP_DRVX");
    StandinDriver refusing(0x62);
    // The signature is right here, so the search makes the call, but this answer refuses it and
    // the search moves on to 0x66.
    refusing.script(function::INFORMATION, Answer{.ax = 0x00FF});
    StandinDriver accepted(0x66);
    StandinDriver higher(0x6A);
    EXPECT_TRUE(ping::locate_driver());
    EXPECT_EQ(ping::state.interrupt_number, 0x66);
    EXPECT_EQ(ping::state.current_driver_info, accepted.info_block());
    // The signature is compared in memory first, so a driver with another signature gets no call
    // at all.
    EXPECT_TRUE(wrong_signature.calls().empty());
    ASSERT_EQ(refusing.calls().size(), 1u);
    EXPECT_EQ(refusing.calls()[0].in.ax, function::INFORMATION);
    EXPECT_TRUE(higher.calls().empty());
    EXPECT_EQ(printed(), "");
}

TEST_F(DriverAccessTest, NoDriverIsReported) {
    StandinDriver refusing(0x61);
    refusing.script(function::INFORMATION, Answer{.ax = 0x0001});
    // The pointer is kept to show that a failed search leaves the built-in block in use.
    const FarPtr builtin = ping::state.current_driver_info;
    EXPECT_FALSE(ping::locate_driver());
    EXPECT_EQ(printed(), "Error - TCP not loaded\r\n");
    EXPECT_EQ(ping::state.current_driver_info, builtin);
}

TEST_F(DriverAccessTest, DatagramWrappersPassTheirRegistersAndKeepTheResults) {
    StandinDriver& standin = located_driver();
    ping::DriverSession dns;
    EXPECT_TRUE(ping::udpopen(IpAddress::from_octets(10, 0, 0, 1), 0, 53, dns));
    const std::array<uint8_t, 3> query{1, 2, 3};
    EXPECT_TRUE(ping::udpsend(query, 0, 0, dns));
    // BP comes back as extra1 and SI as extra2, and the five bytes of the text give the count.
    standin.script(function::UDP_RECEIVE, Answer{.si = 9, .bp = 7, .bytes_to_buffer = "reply"});
    std::array<uint8_t, 512> buffer{};
    uint16_t count = 0, extra1 = 0, extra2 = 0;
    EXPECT_TRUE(ping::udpreceive(buffer, 10.0, count, extra1, extra2, dns));
    ping::udpclose(dns);

    const auto& calls = standin.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].in.ax, function::UDP_OPEN);
    EXPECT_EQ(calls[0].in.bx, 0);
    EXPECT_EQ(calls[0].in.cx, 53);
    EXPECT_EQ(calls[0].in.di, 10 + 256 * 0);
    EXPECT_EQ(calls[0].in.si, 0 + 256 * 1);
    EXPECT_EQ(calls[1].in.ax, function::UDP_SEND);
    EXPECT_EQ(calls[1].in.bx, dns.handle);
    EXPECT_EQ(calls[1].in.cx, 3);
    EXPECT_EQ(calls[1].buffer_in, std::string("\1\2\3"));
    EXPECT_EQ(calls[2].in.ax, function::UDP_RECEIVE);
    EXPECT_EQ(calls[2].in.cx, 512);
    // At 18.2 ticks a second, 10.0 s is exactly 182; the 1.0 s used for raw IP below becomes 18,
    // without the fraction.
    EXPECT_EQ(calls[2].in.dx, 182);  // 10 s in ticks
    EXPECT_EQ(count, 5);
    EXPECT_EQ(extra1, 7);
    EXPECT_EQ(extra2, 9);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "reply");
    EXPECT_EQ(calls[3].in.ax, function::UDP_CLOSE);
    EXPECT_EQ(calls[3].in.bx, dns.handle);
    // A register a wrapper does not set carries what the call before left.
    EXPECT_EQ(calls[3].in.cx, calls[2].out.cx);
}

TEST_F(DriverAccessTest, RawIpWrappersAndTheirFailures) {
    StandinDriver& standin = located_driver();
    ping::DriverSession icmp;
    const uint8_t no_handles = driverapi::dl_code(ErrorCode::NoHandles);
    standin.script(function::IP_OPEN, Answer{.bx = 0x1234, .dl = no_handles});
    EXPECT_FALSE(ping::ipopen(IpAddress::from_octets(10, 1, 2, 3), 1, icmp));
    EXPECT_EQ(icmp.handle, 0x1234);  // kept even when the open fails
    EXPECT_EQ(icmp.last_error, no_handles);
    EXPECT_EQ(standin.calls().back().in.bx, 1);

    standin.script(function::IP_STATUS,
                   Answer{.ax = 2, .record = std::string("\x01\x02\x03\x04\x05\x06\x07\x08")});
    // The count comes from AX. The eight record bytes become two 32-bit values, low byte first, so
    // 01 02 03 04 reads as 0x04030201.
    EXPECT_EQ(ping::ip_pending(icmp), 2);
    EXPECT_EQ(icmp.first_status, 0x04030201u);
    EXPECT_EQ(icmp.second_status, 0x08070605u);
    EXPECT_EQ(standin.calls().back().in.bx, 0x1234);

    std::array<uint8_t, 512> reply{};
    uint16_t count = 0, extra1 = 0, extra2 = 0;
    EXPECT_TRUE(ping::ipreceive(reply, 1.0, count, extra1, extra2, icmp));
    EXPECT_EQ(standin.calls().back().in.dx, 18);  // 1 s in ticks

    const std::array<uint8_t, 28> echo{8};
    standin.script(function::IP_SEND, Answer{.dl = driverapi::dl_code(ErrorCode::BadSession)});
    EXPECT_FALSE(ping::ipsend(echo, 0, 7, icmp));
    const auto& send = standin.calls().back();
    EXPECT_EQ(send.in.ax, function::IP_SEND);
    EXPECT_EQ(send.in.cx, 28);
    EXPECT_EQ(send.in.bp, 0);
    EXPECT_EQ(send.in.si, 7);
    EXPECT_EQ(send.buffer_in.size(), 28u);
    EXPECT_EQ(icmp.last_error, driverapi::dl_code(ErrorCode::BadSession));

    ping::ipclose(icmp);
    EXPECT_EQ(standin.calls().back().in.ax, function::IP_CLOSE);
    // The handle from the failed open still goes out in BX at the close.
    EXPECT_EQ(standin.calls().back().in.bx, 0x1234);
}

}  // namespace
