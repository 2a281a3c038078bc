// The driver as programs find and call it: its vector and signature, its information block,
// its critical flag, and the answers to calls it cannot serve.

#include <atomic>
#include <string>
#include <thread>

#include "pc/bios.h"
#include "tests/netkern/driver_fixture.h"

namespace netkern_test {
namespace {

namespace info = driverapi::driver_info;

// Drives the resident driver purely from a program's side: each test settles the settings, loads,
// fills registers, raises the interrupt and judges the answer by DL, with AX or ES:DI where a
// count or a block comes back. Settings must be final before load(), which builds the driver from
// them, and call() finds the interrupt number in the same settings. Tests of refused calls open
// real loopback sessions first, so they can show afterwards that those sessions still work. The
// critical flag is read straight from memory, which needs no call into the driver.
class HandlerTest : public DriverTest {};

TEST_F(HandlerTest, LoadsAtItsVectorWithTheSignatureAtStubOffsetThree) {
    settings.vector = 0x65;
    load();
    driverapi::FarPtr handler = pc::get_vector(0x65);
    EXPECT_EQ(pc::text_at(handler + driverapi::SIGNATURE_OFFSET, 8), "TCP_DRVR");
    // Destroying the load object is what unloads the driver, so neither driver() nor call() may be
    // used after this.
    driver_load.reset();
    EXPECT_TRUE(pc::get_vector(0x65).is_null());  // the old vector is back
}

TEST_F(HandlerTest, OffLoadsNothing) {
    // An empty optional means no driver. call() dereferences settings.vector, so this test may
    // only inspect the vector table.
    settings.vector.reset();
    load();
    EXPECT_FALSE(driver_load->loaded());
    for (int v = driverapi::FIRST_DRIVER_VECTOR; v <= driverapi::LAST_DRIVER_VECTOR; ++v) {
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
    // The fixture names no time server, and the block shows that as address zero.
    EXPECT_EQ(pc::read32(block + info::TIME_SERVER), 0u);
    EXPECT_EQ(pc::read16(block + info::reserved_word(0)), 1068);
    EXPECT_EQ(pc::read16(block + info::reserved_word(1)), 1048);
    EXPECT_EQ(pc::read16(block + info::reserved_word(2)), 60);
    EXPECT_EQ(pc::read16(block + info::MSS), 1460);
    EXPECT_EQ(pc::read16(block + info::RWIN), 4096);
    EXPECT_EQ(pc::read16(block + info::FLAGS), 0);
    // A length byte comes before the text, and the domains are joined by one space: "example.org"
    // (11) + space (1) + "lan" (3) = 15.
    EXPECT_EQ(pc::read8(block + info::DOMAIN_LIST), 15);
    EXPECT_EQ(pc::text_at(block + info::DOMAIN_LIST + 1, 15), "example.org lan");
}

// Three parties take part: the program blocked in a receive, a thread that waits for the flag to
// rise and then raises the timer interrupt, and the tick handler, which calls the driver again.
// The handler also sends the byte that ends the receive, so the nested call has been answered
// before the outer one gets its data.
TEST_F(HandlerTest, CriticalFlagIsSetOnlyInsideACallWhichANestedCallFindsTaken) {
    uint16_t port = load_with_http_port();
    Registers out = call(fn::CRITICAL_FLAG);
    EXPECT_EQ(out.dl(), 0);
    const driverapi::FarPtr flag{out.es, out.di};
    EXPECT_EQ(flag, driver().critical_flag());
    EXPECT_EQ(pc::read8(flag), 0);

    uint16_t handle = listen(80);
    HostSocket client;
    ASSERT_TRUE(client.connect_to(port));
    // The receive below must have an open connection to wait on, so the status is polled until the
    // session leaves Listening.
    ASSERT_EQ(status_after(handle, TcpState::Listening).state, state_code(TcpState::Established));

    // A tick handler, run at interrupt time while the program waits inside a receive: what it
    // reads of the flag, and what its own call to the driver gets. Then it lets the wait end.
    std::atomic<int> flag_in_tick{-1};
    // -1 stands for a tick that never ran. No DL value can equal it, so the comparison with
    // Critical below also proves that the handler was reached.
    std::atomic<int> nested_dl{-1};
    pc::HookedVector tick(pc::USER_TICK_VECTOR, "tick handler calling the driver", [&](Registers&) {
        flag_in_tick = pc::read8(flag);
        Registers nested;
        nested.ax = fn::TCP_STATUS;
        nested.bx = handle;
        pc::int86(*settings.vector, nested);
        nested_dl = nested.dl();
        ::send(client.fd(), "z", 1, MSG_NOSIGNAL);
    });
    std::jthread timer([&] {
        // The tick comes once the program is inside the driver (bounded: the call's limit).
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Raising the tick before the flag is set would run the handler outside the driver, where
        // the nested call is not refused.
        while (pc::read8(flag) == 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
        pc::timer_interrupt();
    });
    // No byte has been sent yet, so this blocks inside the driver for up to 5 seconds, until the
    // handler's "z" arrives.
    Received got = tcp_receive(handle, 10, 5);
    timer.join();

    EXPECT_NE(flag_in_tick, 0);
    EXPECT_EQ(nested_dl, code(ErrorCode::Critical));
    EXPECT_EQ(got.dl, 0);
    EXPECT_EQ(got.data, "z");
    // Outside again: zero, and the driver answers.
    EXPECT_EQ(pc::read8(flag), 0);
    EXPECT_EQ(status(handle).dl, 0);
    // Also after calls that fail, or throw inside.
    call(fn::TCP_RECEIVE, 999);
    // 0xFFFF:0xF000 is linear 0xFFFF0 + 0xF000 = 0x10EFF0, already above the 1 MB mark at
    // 0x100000. The handle is good, so it is the buffer that makes this call fail.
    EXPECT_EQ(transfer(fn::TCP_SEND, handle, 4096, {0xFFFF, 0xF000}).dl(),
              code(ErrorCode::BadCall));
    EXPECT_EQ(pc::read8(flag), 0);
}

TEST_F(HandlerTest, UnknownFunctionsAndSubfunctionsAreBadCalls) {
    load();
    for (uint16_t ax : {0x0000, 0x0100, 0x0201, 0x1002, 0x1100, 0x1203, 0x1305, 0x1401, 0x2500,
                        0x2001, 0x3500, 0x4000, 0xFFFF}) {
        // BX goes in as 0, which is no open handle, yet the answer expected is BadCall and not
        // BadHandle: the function code itself is refused.
        Registers out = call(ax);
        EXPECT_EQ(out.dl(), code(ErrorCode::BadCall)) << std::hex << ax;
    }
}

TEST_F(HandlerTest, HandlesNeverOpenedOrOfAnotherKindAreBadHandlesAndChangeNothing) {
    uint16_t port = load_with_http_port();
    uint16_t tcp = listen(80);
    // Nothing is bound to the remote port. Opening a UDP session exchanges no datagram, so a free
    // port number is enough.
    Registers opened = open(fn::UDP_OPEN, 0, free_port(SOCK_DGRAM), LOOPBACK);
    ASSERT_EQ(opened.dl(), 0);
    uint16_t udp = opened.bx;
    EXPECT_NE(udp, tcp);

    // The UDP and raw IP calls on a TCP handle, the TCP calls on a UDP handle, and everything
    // on handles never opened (0 among them).
    for (uint16_t ax : {fn::UDP_CLOSE, fn::UDP_STATUS, fn::UDP_RECEIVE, fn::UDP_SEND, fn::IP_CLOSE,
                        fn::IP_STATUS}) {
        // send() serves here as a way to fill every register. The close and status calls get the
        // same one-byte buffer and count as the transfers, and the handle's kind must decide the
        // answer.
        EXPECT_EQ(send(ax, tcp, "x"), code(ErrorCode::BadHandle)) << std::hex << ax;
    }
    for (uint16_t ax : {fn::TCP_CLOSE, fn::TCP_STATUS, fn::TCP_RECEIVE, fn::TCP_SEND}) {
        EXPECT_EQ(send(ax, udp, "x", 1), code(ErrorCode::BadHandle)) << std::hex << ax;
    }
    for (uint16_t handle : {0, 5000, 65535}) {
        EXPECT_EQ(call(fn::TCP_CLOSE, handle).dl(), code(ErrorCode::BadHandle));
        EXPECT_EQ(call(fn::UDP_CLOSE, handle).dl(), code(ErrorCode::BadHandle));
        EXPECT_EQ(call(fn::IP_CLOSE, handle).dl(), code(ErrorCode::BadHandle));
        // For an open handle DH carries the session state, so a refused status must leave it zero
        // and not report a state.
        Registers s = call(fn::TCP_STATUS, handle);
        EXPECT_EQ(s.dl(), code(ErrorCode::BadHandle));
        EXPECT_EQ(s.dh(), 0);
    }

    // Both sessions still work.
    HostSocket client;
    ASSERT_TRUE(client.connect_to(port));
    EXPECT_EQ(status_after(tcp, TcpState::Listening).state, state_code(TcpState::Established));
    EXPECT_EQ(call(fn::UDP_STATUS, udp).dl(), 0);
    EXPECT_EQ(call(fn::UDP_CLOSE, udp).dl(), 0);
    // A closed handle is refused like one never opened, so closing twice is an error and not a
    // silent success.
    EXPECT_EQ(call(fn::UDP_CLOSE, udp).dl(), code(ErrorCode::BadHandle));
}

TEST_F(HandlerTest, UdpAndRawIpHandlesAreNotEachOthers) {
    load();
    Registers opened = open(fn::UDP_OPEN, 0, free_port(SOCK_DGRAM), LOOPBACK);
    ASSERT_EQ(opened.dl(), 0);
    const uint16_t udp = opened.bx;
    opened = open(fn::IP_OPEN, driverapi::IP_PROTOCOL_ICMP, 0, LOOPBACK);
    // Whether an ICMP socket can be had depends on the host's permissions. Only NotAttached skips
    // the test; any other error fails at the assertion below.
    if (opened.dl() == code(ErrorCode::NotAttached)) {
        GTEST_SKIP() << "the host gives no ICMP socket";
    }
    ASSERT_EQ(opened.dl(), 0);
    const uint16_t ip = opened.bx;

    for (uint16_t ax : {fn::UDP_CLOSE, fn::UDP_STATUS, fn::UDP_RECEIVE, fn::UDP_SEND}) {
        EXPECT_EQ(send(ax, ip, "x"), code(ErrorCode::BadHandle)) << std::hex << ax;
    }
    for (uint16_t ax : {fn::IP_CLOSE, fn::IP_STATUS, fn::IP_RECEIVE, fn::IP_SEND}) {
        EXPECT_EQ(send(ax, udp, "x"), code(ErrorCode::BadHandle)) << std::hex << ax;
    }
    // Both are still open, each as its own kind.
    EXPECT_EQ(call(fn::UDP_STATUS, udp).dl(), 0);
    EXPECT_EQ(call(fn::IP_STATUS, ip).dl(), 0);
    EXPECT_EQ(call(fn::UDP_CLOSE, udp).dl(), 0);
    EXPECT_EQ(call(fn::IP_CLOSE, ip).dl(), 0);
}

TEST_F(HandlerTest, AHandleNotOpenIsABadHandleWhateverCountOrBufferComesWithIt) {
    load_with_http_port();
    const uint16_t tcp = listen(80);
    Registers opened = open(fn::UDP_OPEN, 0, free_port(SOCK_DGRAM), LOOPBACK);
    ASSERT_EQ(opened.dl(), 0);
    const uint16_t udp = opened.bx;
    pc::MemoryBlock room(16);
    const driverapi::FarPtr past_the_end{0xFFFF, 0xFFF0};

    // Each row has one bad argument besides the handle: a count of 5000 with a valid address, or a
    // count of 100 at an address past the end. An answer other than BadHandle then tells which
    // check ran too early.
    struct Case {
        uint16_t ax;
        uint16_t count;
        driverapi::FarPtr buffer;
        uint16_t wrong_kind;  // an open handle of another kind
    };
    // Counts over 4096 and buffers past the end of memory, on handles never opened (0 among
    // them) and on handles of another kind.
    const Case cases[] = {
        {fn::TCP_SEND, 5000, room.address(), udp}, {fn::TCP_SEND_PUSH, 5000, room.address(), udp},
        {fn::TCP_RECEIVE, 100, past_the_end, udp}, {fn::TCP_RECEIVE_ALL, 100, past_the_end, udp},
        {fn::UDP_SEND, 5000, room.address(), tcp}, {fn::UDP_RECEIVE, 100, past_the_end, tcp},
        {fn::IP_SEND, 5000, room.address(), udp},  {fn::IP_RECEIVE, 100, past_the_end, udp},
    };
    for (const Case& c : cases) {
        // The literals are spelled as uint16_t because a braced list in a range-for needs one
        // element type, and wrong_kind is already uint16_t.
        for (uint16_t handle : {uint16_t{0}, uint16_t{5000}, c.wrong_kind}) {
            Registers out = transfer(c.ax, handle, c.count, c.buffer);
            EXPECT_EQ(out.dl(), code(ErrorCode::BadHandle))
                << std::hex << c.ax << " on handle " << std::dec << handle;
            // AX is the number of bytes moved, which receive() in the fixture uses as the length
            // of its data, so a refused call must leave it zero.
            EXPECT_EQ(out.ax, 0);
        }
    }
    // On their own kind the count and the buffer are what fail.
    const uint8_t bad_call = code(ErrorCode::BadCall);
    const uint8_t overflow = code(ErrorCode::BufferOverflow);
    // The same bad arguments now get their own errors, which shows that BadHandle above came from
    // the handle check going first: 5000 is over the 4096 limit, and 100 bytes from offset 0xFFF0
    // (65520) would end at 65620, beyond the segment's 65536.
    EXPECT_EQ(transfer(fn::TCP_SEND, tcp, 5000, room.address()).dl(), overflow);
    EXPECT_EQ(transfer(fn::TCP_RECEIVE, tcp, 100, past_the_end).dl(), bad_call);
    EXPECT_EQ(transfer(fn::UDP_SEND, udp, 5000, room.address()).dl(), overflow);
    EXPECT_EQ(transfer(fn::UDP_RECEIVE, udp, 100, past_the_end).dl(), bad_call);
    // Nothing changed.
    EXPECT_EQ(status(tcp).state, state_code(TcpState::Listening));
    EXPECT_EQ(call(fn::UDP_STATUS, udp).dl(), 0);
    EXPECT_EQ(pc::read8(driver().critical_flag()), 0);
}

TEST_F(HandlerTest, ABufferRunningPastTheEndOfMemoryIsABadCall) {
    load();
    uint16_t handle = listen(80);
    // No host port is mapped in this test and no client connects, so the refusal has to come from
    // the buffer check without any connection.
    EXPECT_EQ(transfer(fn::TCP_SEND, handle, 4096, {0xFFFF, 0xF000}).dl(),
              code(ErrorCode::BadCall));
    EXPECT_EQ(pc::read8(driver().critical_flag()), 0);
}

TEST_F(HandlerTest, HandlesRunOutAtTheSessionLimitAndComeBackOnClose) {
    load_with_http_port();
    std::vector<uint16_t> handles;
    // All the sessions listen on the same local port, so the port does not limit them and only the
    // handle count can run out.
    for (size_t i = 0; i < netkern::MAX_SESSIONS; ++i) {
        handles.push_back(listen(80));
    }
    // Called directly because listen() expects DL to be 0 and would record a failure here.
    Registers full = call(fn::TCP_LISTEN, 80);
    EXPECT_EQ(full.dl(), code(ErrorCode::NoHandles));
    // Frees a handle from among the others, not the last one given out. The index needs
    // MAX_SESSIONS to be at least 4.
    EXPECT_EQ(tcp_close(handles[3]), 0);
    EXPECT_EQ(call(fn::TCP_LISTEN, 80).dl(), 0);
}

}  // namespace
}  // namespace netkern_test
