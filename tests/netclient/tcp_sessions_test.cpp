#include "netclient/tcp_sessions.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "pc/bios.h"
#include "tests/netclient/netclient_fixture.h"

namespace {

using driverapi::ErrorCode;
using driverapi::IpAddress;
using driverapi::Registers;
using netclient::session_slots;

using testing_support::Answer;
namespace function = driverapi::function;

const IpAddress ADDRESS_192_168_0_1 = IpAddress::from_octets(192, 168, 0, 1);
// Nonzero, so it cannot be confused with the 0 that a slot never opened passes as its handle.
constexpr uint16_t OPEN_HANDLE = 0x0BAD;

// Opens a slot through the driver with a handle the test chose.
void open_slot(testing_support::StandinDriver& d, int16_t connection, int16_t wait_limit_s) {
    // The scripted BX is what the driver returns as the new handle, and tcplisten stores it in the
    // slot together with the wait limit.
    d.script(function::TCP_LISTEN, {.bx = OPEN_HANDLE});
    uint16_t port = 80;
    ASSERT_EQ(tcplisten(connection, port, wait_limit_s), 0);
    // Drops the listen call, so the operation under test is the first one recorded.
    d.clear_calls();
}

// What one operation must hand the driver. Unset registers are not looked at.
struct RegisterCase {
    std::string name;
    std::optional<int16_t> opened_wait_limit{};  // slot 3 opened first with this wait limit
    std::function<uint16_t()> operation;
    uint16_t ax;
    // An empty value skips the comparison, while 0 is compared like any other number: Listen
    // requires SI and DI to be 0.
    std::optional<uint16_t> bx{}, cx{}, dx{}, si{}, di{};
    // The bytes the driver found in the caller's buffer at the moment of the call.
    std::optional<std::string> buffer_in{};
};

void PrintTo(const RegisterCase& c, std::ostream* os) {
    *os << c.name;
}

using TcpSessionsTest = DriverClientTest;

class TcpRegisterTest : public DriverClientTest,
                        public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(TcpRegisterTest, LoadsTheRegistersAfterTheFlagReadsZero) {
    const RegisterCase& c = GetParam();
    auto& d = found_driver();
    if (c.opened_wait_limit) {
        open_slot(d, 3, *c.opened_wait_limit);
    }
    // The flag reads nonzero twice and then zero, so the operation needs three reads before it may
    // call the driver.
    d.hold_critical_flag(2);
    // The counter keeps running through discovery and the opening of the slot, so only the
    // difference from here on counts.
    const int reads_before = d.critical_flag_reads();

    // The returned code is not looked at, as these cases are about what goes into the driver.
    c.operation();

    // Exactly one call: no tick was raised, so no poll comes first, and the lines below can index
    // it.
    ASSERT_EQ(d.calls().size(), 1u);
    const auto& call = d.calls()[0];
    EXPECT_EQ(call.critical_flag_reads, reads_before + 3) << "two nonzero reads, then zero";
    const Registers& in = call.in;
    EXPECT_EQ(in.ax, c.ax);
    for (auto [expected, actual, reg] :
         {std::tuple{c.bx, in.bx, "BX"}, std::tuple{c.cx, in.cx, "CX"},
          std::tuple{c.dx, in.dx, "DX"}, std::tuple{c.si, in.si, "SI"},
          std::tuple{c.di, in.di, "DI"}}) {
        if (expected) {
            EXPECT_EQ(actual, *expected) << reg;
        }
    }
    if (c.buffer_in) {
        EXPECT_EQ(call.buffer_in, *c.buffer_in);
    }
}

// tcplisten takes the port by reference and writes the driver's answer to it, so this wrapper
// supplies a variable and lets the cases pass a plain number.
uint16_t listen_on(int16_t connection, uint16_t port, int16_t wait_limit_s) {
    return tcplisten(connection, port, wait_limit_s);
}

std::string blanks(size_t n) {
    return std::string(n, ' ');
}

// Close has its own rule for the wait limit in DX: a limit below 19 has 19 added to it, and one of
// 19 or more goes through unchanged. So 5 becomes 24, 18 becomes 37, and 19 and 20 stay. A slot
// never opened has limit 0 and gives 19. The comparison is signed: -1 counts as below 19 and
// becomes 18, where an unsigned one would see 65535 and leave it alone. Send and receive pass the
// stored limit as it is.
INSTANTIATE_TEST_SUITE_P(
    Operations, TcpRegisterTest,
    ::testing::Values(
        RegisterCase{"OpenSplitsTheAddress",
                     {},
                     [] {
                         uint16_t port = 0;
                         // The address bytes C0 A8 00 01 are loaded as two little-endian words:
                         // the first pair gives 0xA8C0 in DI, the second 0x0100 in SI. The local
                         // port goes in BX, the remote port in CX and the wait limit in DX.
                         return tcpopen(2, port, ADDRESS_192_168_0_1, 80, 30);
                     },
                     function::TCP_OPEN,
                     0,
                     80,
                     30,
                     0x0100,
                     0xA8C0},
        RegisterCase{"Listen",
                     {},
                     [] { return listen_on(1, 80, 20); },
                     function::TCP_LISTEN,
                     80,
                     0,
                     20,
                     0,
                     0},
        RegisterCase{"CloseKeepsWaitLimitTwenty",
                     20,
                     [] { return tcpclose(3); },
                     function::TCP_CLOSE,
                     OPEN_HANDLE,
                     {},
                     20},
        RegisterCase{
            "CloseNeverOpenedSlot", {}, [] { return tcpclose(5); }, function::TCP_CLOSE, 0, {}, 19},
        RegisterCase{"CloseRaisesFiveToTwentyFour",
                     5,
                     [] { return tcpclose(3); },
                     function::TCP_CLOSE,
                     OPEN_HANDLE,
                     {},
                     24},
        RegisterCase{"CloseRaisesEighteen",
                     18,
                     [] { return tcpclose(3); },
                     function::TCP_CLOSE,
                     OPEN_HANDLE,
                     {},
                     37},
        RegisterCase{"CloseKeepsNineteen",
                     19,
                     [] { return tcpclose(3); },
                     function::TCP_CLOSE,
                     OPEN_HANDLE,
                     {},
                     19},
        RegisterCase{"CloseComparesSigned",
                     -1,
                     [] { return tcpclose(3); },
                     function::TCP_CLOSE,
                     OPEN_HANDLE,
                     {},
                     18},
        RegisterCase{"Send",
                     20,
                     [] { return tcpsend(3, "GET /"); },
                     function::TCP_SEND,
                     OPEN_HANDLE,
                     5,
                     20,
                     {},
                     {},
                     "GET /"},
        RegisterCase{"SendOfFullSize",
                     20,
                     [] { return tcpsend(3, std::string(4096, 'a')); },
                     function::TCP_SEND,
                     OPEN_HANDLE,
                     4096,
                     20,
                     {},
                     {},
                     std::string(4096, 'a')},
        RegisterCase{"SendPush",
                     20,
                     [] { return tcpsendpush(3, "abc"); },
                     function::TCP_SEND_PUSH,
                     OPEN_HANDLE,
                     3,
                     20,
                     {},
                     {},
                     "abc"},
        RegisterCase{"Receive",
                     20,
                     [] {
                         // The buffer must have its full length beforehand, because the length is
                         // the room the driver may fill.
                         std::string buffer = blanks(1460);
                         return tcpreceive(3, 1460, buffer);
                     },
                     function::TCP_RECEIVE,
                     OPEN_HANDLE,
                     1460,
                     20,
                     {},
                     {},
                     blanks(1460)},
        RegisterCase{"ReceiveBelowTheBufferLength", 20,
                     [] {
                         std::string buffer = blanks(100);
                         // The maximum of 60 goes into CX, not the buffer's length of 100. Any
                         // maximum from 1 up to the length is acceptable.
                         return tcpreceive(3, 60, buffer);
                     },
                     function::TCP_RECEIVE, OPEN_HANDLE, 60, 20},
        RegisterCase{"ReceiveAllPassesTheBufferLength",
                     20,
                     [] {
                         std::string buffer = std::string(100, 'q');
                         // There is no maximum argument here, so CX carries the buffer's length,
                         // 100.
                         return tcpreceiveall(3, buffer);
                     },
                     function::TCP_RECEIVE_ALL,
                     OPEN_HANDLE,
                     100,
                     20,
                     {},
                     {},
                     std::string(100, 'q')},
        RegisterCase{"Status", 20,
                     [] {
                         uint8_t state = 0;
                         uint16_t waiting = 0, cx = 0, port = 0;
                         IpAddress peer;
                         // Only the handle is an input here. CX and DX are left unchecked.
                         return tcpstatus(3, state, waiting, cx, peer, port);
                     },
                     function::TCP_STATUS, OPEN_HANDLE}),
    [](const auto& info) { return info.param.name; });

// Argument checks: the driver is never reached, not even by a pending poll, and the caller's
// bytes are left alone.
struct RejectCase {
    std::string name;
    // Receives the test's buffer, so that the test can check afterwards that the bytes were not
    // touched.
    std::function<uint16_t(std::string& buffer)> operation;
    uint16_t code;
};

void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

class TcpRejectTest : public DriverClientTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(TcpRejectTest, ReturnsItsOwnCodeWithoutTheDriver) {
    auto& d = found_driver();
    // Leaves a poll pending. An operation that served it before checking its arguments would show
    // up as a recorded call.
    pc::timer_interrupt();
    // Shorter than 1460, which is what makes the receive with that maximum ask for more than the
    // buffer holds.
    std::string buffer(1000, 'k');
    const std::string before = buffer;

    EXPECT_EQ(GetParam().operation(buffer), GetParam().code);
    EXPECT_TRUE(d.calls().empty());
    EXPECT_EQ(buffer, before);
}

// Folds eight operations into one result: the first code that differs from the expected one, or
// the expected one if they all agree. A failing case thus shows the code that was wrong.
uint16_t every_operation_on(int16_t connection, std::string& buffer) {
    uint16_t port = 80;
    uint8_t state = 0;
    uint16_t waiting = 0, cx = 0;
    IpAddress peer;
    // The whole list is built before the loop starts, so every operation runs even when an early
    // one returns another code.
    for (uint16_t code :
         {tcpopen(connection, port, ADDRESS_192_168_0_1, 80, 20), tcplisten(connection, port, 20),
          tcpclose(connection), tcpsend(connection, "x"), tcpsendpush(connection, "x"),
          tcpreceive(connection, 10, buffer), tcpreceiveall(connection, buffer),
          tcpstatus(connection, state, waiting, cx, peer, port)}) {
        if (code != driverapi::error_value(ErrorCode::BadConnectionNumber)) {
            return code;
        }
    }
    return driverapi::error_value(ErrorCode::BadConnectionNumber);
}

// Code 12 stands for a bad connection number and 10 for a bad length. Sending an empty string on
// connection 8 breaks both rules and must give 12, so the number is checked first. A send may
// carry 1 to 4096 bytes: 4096 reaches the driver in the register cases, while 0 and 4097 are
// refused here.
INSTANTIATE_TEST_SUITE_P(
    Checks, TcpRejectTest,
    ::testing::Values(
        RejectCase{"ConnectionEight", [](std::string& b) { return every_operation_on(8, b); }, 12},
        RejectCase{"ConnectionMinusOne", [](std::string& b) { return every_operation_on(-1, b); },
                   12},
        RejectCase{"BadNumberBeforeBadLength", [](std::string&) { return tcpsend(8, ""); }, 12},
        RejectCase{"EmptySend", [](std::string&) { return tcpsend(0, ""); }, 10},
        RejectCase{"SendOf4097", [](std::string&) { return tcpsend(0, std::string(4097, 'a')); },
                   10},
        RejectCase{"PushSendOf4097",
                   [](std::string&) { return tcpsendpush(0, std::string(4097, 'a')); }, 10},
        RejectCase{"ReceiveMaximumBeyondBuffer",
                   [](std::string& b) { return tcpreceive(0, 1460, b); }, 10},
        RejectCase{"ReceiveMaximumZero", [](std::string& b) { return tcpreceive(0, 0, b); }, 10},
        RejectCase{"ReceiveIntoEmptyBuffer",
                   [](std::string&) {
                       // An empty string offers no room at all, so even a small maximum is
                       // refused.
                       std::string empty;
                       return tcpreceive(0, 10, empty);
                   },
                   10},
        RejectCase{"ReceiveAllIntoEmptyBuffer",
                   [](std::string&) {
                       std::string empty;
                       return tcpreceiveall(0, empty);
                   },
                   10}),
    [](const auto& info) { return info.param.name; });

TEST_F(TcpSessionsTest, OpensFillTheSlotEvenWhenTheDriverRefuses) {
    auto& d = found_driver();
    // DL 3 is the refusal that tcpopen returns, yet the port from AX, the handle from BX and the
    // caller's wait limit must still be stored.
    d.script(function::TCP_OPEN, {.ax = 1234, .bx = 7, .dl = 3});
    uint16_t local_port = 0;
    EXPECT_EQ(tcpopen(4, local_port, ADDRESS_192_168_0_1, 80, 30), 3);
    EXPECT_EQ(local_port, 1234);
    EXPECT_EQ(session_slots[4].handle, 7);
    EXPECT_EQ(session_slots[4].wait_limit_s, 30);

    // A second open on the same number replaces both stored values, 7 and 30, with 9 and 20.
    d.script(function::TCP_LISTEN, {.ax = 80, .bx = 9});
    local_port = 80;
    EXPECT_EQ(tcplisten(4, local_port, 20), 0);
    EXPECT_EQ(session_slots[4].handle, 9);
    EXPECT_EQ(session_slots[4].wait_limit_s, 20);

    // Later operations on the number use what the open stored.
    tcpsend(4, "z");
    EXPECT_EQ(d.calls().back().in.bx, 9);
    EXPECT_EQ(d.calls().back().in.dx, 20);
}

TEST_F(TcpSessionsTest, ReceiveCutsTheBufferToAxWhateverDlSays) {
    auto& d = found_driver();
    const std::string seventeen = "GET / HTTP/1.0\r\n\r";
    ASSERT_EQ(seventeen.size(), 17u);
    // The three answers are used up in this order, one for each receive. The second writes six
    // bytes but reports four in AX, so the buffer ends as "abcd" while the code 6 is still
    // returned. The third reports 5000 for a buffer of 100, which must keep its length.
    d.script(function::TCP_RECEIVE, {.bytes_to_buffer = seventeen});
    d.script(function::TCP_RECEIVE, {.ax = 4, .dl = 6, .bytes_to_buffer = "abcdef"});
    d.script(function::TCP_RECEIVE, {.ax = 5000});

    std::string buffer(1460, ' ');
    EXPECT_EQ(tcpreceive(0, 1460, buffer), 0);
    EXPECT_EQ(buffer, seventeen);

    // Restores the full length, since the previous receive cut the string to 17 bytes and a
    // maximum of 1460 would now be refused with code 10.
    buffer.assign(1460, ' ');
    EXPECT_EQ(tcpreceive(0, 1460, buffer), 6);
    EXPECT_EQ(buffer, "abcd");

    // A count beyond the buffer never grows it.
    buffer.assign(100, ' ');
    EXPECT_EQ(tcpreceive(0, 100, buffer), 0);
    EXPECT_EQ(buffer, std::string(100, ' '));
}

TEST_F(TcpSessionsTest, StatusReadsTheSessionRecordAndSwapsThePortBytes) {
    auto& d = found_driver();
    // Record: peer 10.1.2.3 at +6, port bytes 0x00 0x50 at +10.
    std::string record(16, '\0');
    record.replace(6, 4, "\x0A\x01\x02\x03");
    // The length is given because the first byte is zero, which would otherwise end the string at
    // once.
    record.replace(10, 2, std::string("\x00\x50", 2));
    // DH becomes the state, AX the count of waiting bytes, and DL the returned code. The address
    // and the port come from the record in memory.
    d.script(function::TCP_STATUS, {.ax = 12, .cx = 0x4321, .dl = 0, .dh = 4, .record = record});

    uint8_t state = 0;
    uint16_t waiting = 0, cx = 0, port = 0;
    IpAddress peer;
    EXPECT_EQ(tcpstatus(0, state, waiting, cx, peer, port), 0);
    EXPECT_EQ(state, 4);
    EXPECT_EQ(waiting, 12);
    EXPECT_EQ(cx, 0x4321);
    EXPECT_EQ(peer, IpAddress::from_octets(10, 1, 2, 3));
    // The port is stored high byte first: 0x00 0x50 is 80. Read as a little-endian word without
    // the swap it would be 0x5000, or 20480.
    EXPECT_EQ(port, 80);

    // A failed call brings no record: peer and port stay, the registers are taken as they are.
    d.script(function::TCP_STATUS, {.ax = 0, .cx = 1, .dl = 4, .dh = 7, .record = "\xFF\xFF"});
    EXPECT_EQ(tcpstatus(0, state, waiting, cx, peer, port), 4);
    // State, count and CX change even on failure, so a caller must look at the returned code
    // before relying on the peer and port, which may be from an earlier call.
    EXPECT_EQ(state, 7);
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(cx, 1);
    EXPECT_EQ(peer, IpAddress::from_octets(10, 1, 2, 3));
    EXPECT_EQ(port, 80);
}

TEST_F(TcpSessionsTest, PortByteSwapKeepsBothBytes) {
    auto& d = found_driver();
    // Port 80 has a zero high byte, so a swap that lost that byte would still pass the test above.
    // Here both bytes are nonzero and both must survive. The explicit length of 12 keeps the ten
    // leading zeros.
    d.script(function::TCP_STATUS, {.record = std::string("\0\0\0\0\0\0\0\0\0\0\x12\x34", 12)});
    uint8_t state = 0;
    uint16_t waiting = 0, cx = 0, port = 0;
    IpAddress peer;
    tcpstatus(0, state, waiting, cx, peer, port);
    EXPECT_EQ(port, 0x1234);
}

}  // namespace
