// The driver as programs find and call it: its vector and signature, its information block,
// its critical flag, and the answers to calls it cannot serve.

#include <string>

#include "tests/netkern/driver_fixture.h"

namespace netkern_test {
namespace {

namespace info = driverapi::driver_info;

// Checks the driver's answers at its interrupt, from finding the vector to running out of handles.
// A test changes the fixture's settings, calls load(), then passes registers through call() or the
// helpers built on it and compares DL with an error code. Handles returned by the opens are kept
// and used again, so that a refused call can be followed by proof that the sessions survived it.
// Nothing may be called before load(), and changes to the settings belong before it.
class HandlerTest : public DriverTest {};

TEST_F(HandlerTest, LoadsAtItsVectorWithTheSignatureAtStubOffsetThree) {
    settings.vector = 0x65;
    load();
    driverapi::FarPtr handler = pc::get_vector(0x65);
    EXPECT_EQ(pc::text_at(handler + driverapi::SIGNATURE_OFFSET, 8), "TCP_DRVR");
    // Unloading happens in the load object's destructor, so the vector can be checked only after
    // this reset.
    driver_load.reset();
    EXPECT_TRUE(pc::get_vector(0x65).is_null());  // the old vector is back
}

TEST_F(HandlerTest, OffLoadsNothing) {
    // With no vector set there is no interrupt to raise, so the test reads the vector table and
    // makes no driver call.
    settings.vector.reset();
    load();
    EXPECT_FALSE(driver_load->loaded());
    for (int v = driverapi::FIRST_DRIVER_VECTOR; v <= driverapi::LAST_DRIVER_VECTOR; ++v) {
        // The counter is an int and is narrowed only for the lookup, so the loop would end even if
        // the last vector were 255.
        EXPECT_TRUE(pc::get_vector(static_cast<uint8_t>(v)).is_null()) << v;
    }
}

TEST_F(HandlerTest, InformationBlockHoldsTheSettingsAtTheirOffsets) {
    load();
    Registers out = call(fn::INFORMATION);
    EXPECT_EQ(out.al(), 0);
    EXPECT_EQ(out.dl(), 0);
    driverapi::FarPtr block{out.es, out.di};
    EXPECT_EQ(IpAddress(pc::read32(block + info::LOCAL_ADDRESS)), settings.address);
    EXPECT_EQ(IpAddress(pc::read32(block + info::NETMASK)), settings.netmask);
    EXPECT_EQ(IpAddress(pc::read32(block + info::GATEWAY)), settings.gateway);
    EXPECT_EQ(IpAddress(pc::read32(block + info::NAME_SERVER)), settings.name_server);
    // No time server is among the fixture's settings, so the field is expected to be zero.
    EXPECT_EQ(pc::read32(block + info::TIME_SERVER), 0u);
    EXPECT_EQ(pc::read16(block + info::DRIVER_FIELD_20), 1068);
    EXPECT_EQ(pc::read16(block + info::DRIVER_FIELD_22), 1048);
    EXPECT_EQ(pc::read16(block + info::DRIVER_FIELD_24), 60);
    EXPECT_EQ(pc::read16(block + info::MSS), 1460);
    EXPECT_EQ(pc::read16(block + info::RWIN), 4096);
    EXPECT_EQ(pc::read16(block + info::FLAGS), 0);
    // The first byte counts the characters that follow: 11 for "example.org", 1 for the space and
    // 3 for "lan" make 15.
    EXPECT_EQ(pc::read8(block + info::DOMAIN_LIST), 15);
    EXPECT_EQ(pc::text_at(block + info::DOMAIN_LIST + 1, 15), "example.org lan");
}

TEST_F(HandlerTest, CriticalFlagReadsZeroOutsideTheDriver) {
    load();
    Registers out = call(fn::CRITICAL_FLAG);
    EXPECT_EQ(out.dl(), 0);
    driverapi::FarPtr flag{out.es, out.di};
    EXPECT_EQ(flag, driver().critical_flag());
    EXPECT_EQ(pc::read8(flag), 0);
    // Also after calls that fail, or wait, or throw inside.
    call(fn::TCP_LISTEN, 80);
    // The results of these two calls are not looked at. What matters is that the flag has returned
    // to zero by the time control is back here.
    call(fn::TCP_RECEIVE, 999);
    EXPECT_EQ(pc::read8(flag), 0);
}

TEST_F(HandlerTest, UnknownFunctionsAndSubfunctionsAreBadCalls) {
    load();
    for (uint16_t ax : {0x0000, 0x0100, 0x0201, 0x1002, 0x1100, 0x1203, 0x1305, 0x1401, 0x2500,
                        0x2001, 0x3500, 0x4000, 0xFFFF}) {
        // Only AX varies between the calls and BX stays 0, so the expected BadCall comes from the
        // function code and not from a handle.
        Registers out = call(ax);
        EXPECT_EQ(out.dl(), code(ErrorCode::BadCall)) << std::hex << ax;
    }
}

TEST_F(HandlerTest, HandlesNeverOpenedOrOfAnotherKindAreBadHandlesAndChangeNothing) {
    uint16_t port = load_with_http_port();
    uint16_t tcp = listen(80);
    Registers udp_open;
    udp_open.ax = fn::UDP_OPEN;
    // The registers are filled by hand in the order an open expects: remote port in CX, the
    // address split with its high word in SI and its low word in DI.
    udp_open.cx = free_port(SOCK_DGRAM);
    udp_open.di = LOOPBACK.low_word();
    udp_open.si = LOOPBACK.high_word();
    Registers opened = call(udp_open);
    ASSERT_EQ(opened.dl(), 0);
    uint16_t udp = opened.bx;
    EXPECT_NE(udp, tcp);

    // The UDP and raw IP calls on a TCP handle, the TCP calls on a UDP handle, and everything
    // on handles never opened (0 among them).
    for (uint16_t ax : {fn::UDP_CLOSE, fn::UDP_STATUS, fn::UDP_RECEIVE, fn::UDP_SEND, fn::IP_CLOSE,
                        fn::IP_STATUS}) {
        // A close sent to the wrong kind of session must not end it. The status checks at the end
        // of the test would show a session lost this way.
        EXPECT_EQ(send(ax, tcp, "x"), code(ErrorCode::BadHandle)) << std::hex << ax;
    }
    for (uint16_t ax : {fn::TCP_CLOSE, fn::TCP_STATUS, fn::TCP_RECEIVE, fn::TCP_SEND}) {
        EXPECT_EQ(send(ax, udp, "x", 1), code(ErrorCode::BadHandle)) << std::hex << ax;
    }
    for (uint16_t handle : {0, 5000, 65535}) {
        EXPECT_EQ(call(fn::TCP_CLOSE, handle).dl(), code(ErrorCode::BadHandle));
        EXPECT_EQ(call(fn::UDP_CLOSE, handle).dl(), code(ErrorCode::BadHandle));
        EXPECT_EQ(call(fn::IP_CLOSE, handle).dl(), code(ErrorCode::BadHandle));
        // DH would hold the state of an open session; with a bad handle it has to be zero.
        Registers s = call(fn::TCP_STATUS, handle);
        EXPECT_EQ(s.dl(), code(ErrorCode::BadHandle));
        EXPECT_EQ(s.dh(), 0);
    }

    // Both sessions still work.
    HostSocket client;
    ASSERT_TRUE(client.connect_to(port));
    // The client can connect only if the listening session outlived the refused closes, and
    // leaving Listening for Established shows that it did.
    EXPECT_EQ(status_after(tcp, TcpState::Listening).state, state_code(TcpState::Established));
    EXPECT_EQ(call(fn::UDP_STATUS, udp).dl(), 0);
    EXPECT_EQ(call(fn::UDP_CLOSE, udp).dl(), 0);
    EXPECT_EQ(call(fn::UDP_CLOSE, udp).dl(), code(ErrorCode::BadHandle));
}

TEST_F(HandlerTest, ABufferRunningPastTheEndOfMemoryIsABadCall) {
    load();
    uint16_t handle = listen(80);
    Registers regs;
    regs.ax = fn::TCP_SEND;
    regs.bx = handle;
    regs.cx = 4096;
    // ES:DI is 0xFFFF:0xF000, linear 0x10EFF0, so the 4096 bytes start beyond the first megabyte
    // (0x100000).
    regs.es = 0xFFFF;
    regs.di = 0xF000;
    EXPECT_EQ(call(regs).dl(), code(ErrorCode::BadCall));
    // The failed call must still release the flag, or later calls would be answered as nested
    // ones.
    EXPECT_EQ(pc::read8(driver().critical_flag()), 0);
}

TEST_F(HandlerTest, HandlesRunOutAtTheSessionLimitAndComeBackOnClose) {
    load_with_http_port();
    std::vector<uint16_t> handles;
    // Fills the session table through one shared port; listen() itself checks that each of these
    // opens succeeds.
    for (size_t i = 0; i < netkern::MAX_SESSIONS; ++i) {
        handles.push_back(listen(80));
    }
    Registers full = call(fn::TCP_LISTEN, 80);
    EXPECT_EQ(full.dl(), code(ErrorCode::NoHandles));
    // One close must make room for exactly the kind of call that was just refused with NoHandles.
    EXPECT_EQ(tcp_close(handles[3]), 0);
    EXPECT_EQ(call(fn::TCP_LISTEN, 80).dl(), 0);
}

}  // namespace
}  // namespace netkern_test
