// A break (SIGINT, SIGTERM, SIGHUP) during a wait inside the driver: the wait ends at once and the
// program with it, through its termination handler, and the driver is left fit for that handler.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "pc/program.h"
#include "tests/netkern/driver_fixture.h"

namespace netkern_test {
namespace {

using namespace std::chrono_literals;

pc::BootOptions with_signals() {
    pc::BootOptions options = pc::BootOptions::for_tests();
    options.handle_signals = true;
    return options;
}

struct BreakCase {
    const char* name;
    bool tcp;
    bool during;  // the signal comes while the driver waits, not before the call
};

void PrintTo(const BreakCase& c, std::ostream* out) {
    *out << c.name;
}

class WaitBreakTest : public DriverTest, public ::testing::WithParamInterface<BreakCase> {
  protected:
    WaitBreakTest() : DriverTest(with_signals()) {}

    // A UDP session that nothing answers, or a TCP connection whose client sends nothing.
    uint16_t silent_session(bool tcp) {
        if (!tcp) {
            peer_.bind_to(0);
            settings.remote_ports = {{53, peer_.local_port()}};
            load();
            Registers opened = open(fn::UDP_OPEN, 0, 53, LOOPBACK);
            EXPECT_EQ(opened.dl(), 0);
            return opened.bx;
        }
        const uint16_t port = load_with_http_port();
        const uint16_t handle = listen(80);
        EXPECT_TRUE(client_.connect_to(port));
        EXPECT_EQ(status_after(handle, TcpState::Listening).state,
                  state_code(TcpState::Established));
        return handle;
    }

    HostSocket peer_{SOCK_DGRAM};
    HostSocket client_;
};

TEST_P(WaitBreakTest, ABreakEndsTheWaitAtOnceThroughTheTerminationHandler) {
    const BreakCase& c = GetParam();
    const uint16_t handle = silent_session(c.tcp);
    // 10 s either way: 182 ticks for a datagram, seconds for TCP.
    const uint16_t function = c.tcp ? fn::TCP_RECEIVE : fn::UDP_RECEIVE;
    const uint16_t wait = c.tcp ? 10 : 182;
    bool returned = false;
    uint8_t closed = 0xFF;
    std::jthread signaller;
    const auto started = std::chrono::steady_clock::now();
    const int code = pc::run_program(
        [&](auto) {
            pc::set_exit_procedure(
                [&] { closed = c.tcp ? tcp_close(handle) : call(fn::UDP_CLOSE, handle).dl(); });
            if (c.during) {
                signaller = std::jthread([] {
                    std::this_thread::sleep_for(100ms);
                    ::kill(::getpid(), SIGTERM);
                });
            } else {
                ::raise(SIGINT);
            }
            receive(function, handle, 512, wait);
            returned = true;
        },
        {});
    const auto took = std::chrono::steady_clock::now() - started;
    signaller = {};
    EXPECT_EQ(code, pc::BREAK_EXIT_CODE);
    EXPECT_FALSE(returned) << "the program went on after the break";
    EXPECT_LT(took, 5s);
    // The handler found the driver outside its call: the close went through.
    EXPECT_EQ(closed, 0);
}

INSTANTIATE_TEST_SUITE_P(DriverWaits, WaitBreakTest,
                         ::testing::Values(BreakCase{"UdpReceivePending", false, false},
                                           BreakCase{"UdpReceiveSignalDuring", false, true},
                                           BreakCase{"TcpReceivePending", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A send that waits for room in the host's socket, the client not reading, ends with the break;
// the termination handler's close sends what is still held back. The client reads a count that
// runs on through every send: it must come in order, nothing twice.
TEST_F(WaitBreakTest, ABreakDuringASendThatWaitsForRoomLeavesNoByteToGoTwice) {
    const uint16_t port = load_with_http_port();
    const uint16_t handle = listen(80);
    const int window = 4096;
    ::setsockopt(client_.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ASSERT_TRUE(client_.connect_to(port));
    ASSERT_EQ(status_after(handle, TcpState::Listening).state, state_code(TcpState::Established));

    constexpr size_t SLICE = 2048;
    constexpr size_t MOST_SLICES = 8000;  // far beyond what the host's buffers take
    std::string received;
    std::jthread signaller_and_reader([&] {
        std::this_thread::sleep_for(300ms);  // a send waits by then: the buffers fill at once
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(100ms);
        received = client_.read_to_end();
    });
    uint8_t closed = 0xFF;
    size_t slices_sent = 0;
    const int code = pc::run_program(
        [&](auto) {
            pc::set_exit_procedure([&] { closed = tcp_close(handle); });
            uint32_t count = 0;
            while (slices_sent < MOST_SLICES) {
                std::string slice;
                for (size_t i = 0; i < SLICE / 4; ++i, ++count) {
                    for (int shift = 24; shift >= 0; shift -= 8) {
                        slice += static_cast<char>((count >> shift) & 0xFF);
                    }
                }
                if (tcp_send(handle, slice) != 0) {
                    break;
                }
                ++slices_sent;
            }
        },
        {});
    signaller_and_reader = {};
    EXPECT_EQ(code, pc::BREAK_EXIT_CODE);
    EXPECT_EQ(closed, 0);
    EXPECT_LT(slices_sent, MOST_SLICES) << "no send waited for the client";
    ASSERT_EQ(received.size() % 4, 0u);
    ASSERT_GT(received.size(), 0u);
    for (size_t at = 0; at < received.size(); at += 4) {
        uint32_t count = 0;
        for (size_t i = 0; i < 4; ++i) {
            count = (count << 8) | static_cast<uint8_t>(received[at + i]);
        }
        ASSERT_EQ(count, at / 4) << "at byte " << at << " of " << received.size();
    }
}

}  // namespace
}  // namespace netkern_test
