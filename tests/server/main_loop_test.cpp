// The server's start-up, its connection loop and its termination, driven through the scripted
// stand-in driver and the manual clock.

#include "server/main_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "driverapi/driver_interface.h"
#include "netclient/driver_discovery.h"
#include "netclient/tcp_sessions.h"
#include "pc/bios.h"
#include "pc/console.h"
#include "pc/interrupts.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/program.h"
#include "server/connection_state.h"
#include "server/connections.h"
#include "server/request_state.h"
#include "server/server_state.h"
#include "server/timing.h"
#include "tests/server/zarvo_state.h"
#include "tests/support/standin_driver.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace function = driverapi::function;
using driverapi::FarPtr;
using driverapi::Registers;
using driverapi::TcpState;
using netclient::session_slots;
using testing_support::FakeTcpSession;
using testing_support::reset_zarvo_state;
using testing_support::StandinDriver;

constexpr uint8_t LISTENING = static_cast<uint8_t>(TcpState::Listening);
constexpr uint8_t OPENING = static_cast<uint8_t>(TcpState::Opening);
constexpr uint8_t ESTABLISHED = static_cast<uint8_t>(TcpState::Established);
constexpr uint8_t ENDED = static_cast<uint8_t>(TcpState::Ended);

constexpr std::string_view PAGE = "<html>a page</html>";
constexpr std::string_view GET_PAGE = "GET /A.HTM HTTP/1.1\r\nHost: test\r\n\r\n";
// Differs from GET_PAGE by the Keep-Alive line alone, which makes the server leave the connection
// open after its answer.
constexpr std::string_view GET_PAGE_KEPT =
    "GET /A.HTM HTTP/1.1\r\nHost: test\r\nConnection: Keep-Alive\r\n\r\n";

// The client that connects to every listener.
const driverapi::IpAddress CLIENT = driverapi::IpAddress::from_octets(10, 1, 2, 3);
constexpr uint16_t CLIENT_PORT = 4321;

// Gives each test a booted machine, a web root as the current directory, reset server globals and
// a scripted driver. Tests set the state and waiting bytes of a session, run passes of the loop,
// and then look at the driver's recorded calls, the listener states and the screen.
class MainLoopTest : public ::testing::Test {
  protected:
    MainLoopTest() : machine_(pc::BootOptions::for_tests()) {}

    void SetUp() override {
        // The current directory belongs to the whole process, so it is kept here and put back in
        // TearDown.
        previous_directory_ = fs::current_path();
        fs::current_path(web_root_.path());
        std::ofstream(web_root_ / "A.HTM", std::ios::binary) << PAGE;
        std::ofstream(web_root_ / "zarvo.cfg", std::ios::binary) << "; no settings\r\n";
        // The server keeps its state in globals, which would otherwise carry over from the test
        // before.
        reset_zarvo_state();
        pc::manual_clock::set_time(12, 0, 0);
        driver_.emplace();
        script_driver();
    }

    void TearDown() override {
        reset_zarvo_state();
        driver_.reset();
        // Done before web_root_ is destroyed with the fixture, so the process does not stay in
        // that folder.
        fs::current_path(previous_directory_);
    }

    // The stand-in's TCP peers: each listener's client is the same one; a listen is refused
    // while listen_error_ says so.
    void script_driver() {
        // The lambda reads listen_error_ when a session is opened, not when the script is set up,
        // so a test can refuse later listens by changing the field midway.
        driver_->tcp().on_open = [this](const Registers&, FakeTcpSession& session) {
            session.peer = CLIENT;
            session.peer_port = CLIENT_PORT;
            return listen_error_;
        };
    }

    // Start-up of the loop as zarvo_main does it, without running the loop.
    void start_listening() {
        // The driver has to be found first, because the listeners are opened through it.
        ASSERT_EQ(find_driver(), 0);
        open_listeners();
    }

    FakeTcpSession& tcp_session(uint16_t handle) { return driver_->tcp().session(handle); }
    // Follows the connection's present handle. Once a connection is closed and listened on again,
    // its slot holds a new handle, so a test that wants to see the old session must save the
    // handle before the pass and use tcp_session().
    FakeTcpSession& session(int16_t connection) {
        return tcp_session(session_slots[static_cast<size_t>(connection)].handle);
    }
    // The handles of the closes, in order.
    std::vector<uint16_t> closed_handles() const {
        std::vector<uint16_t> handles;
        for (const auto& call : driver_->calls_of(function::TCP_CLOSE)) {
            handles.push_back(call.in.bx);
        }
        return handles;
    }
    // Counts from the last clear_calls(), or from the creation of the driver if there was none.
    size_t listens() const { return driver_->calls_of(function::TCP_LISTEN).size(); }
    const ListenerState& listener(int16_t connection) {
        return connections.listener_states[static_cast<size_t>(connection)];
    }

    // Runs passes up to and including the one that polls this connection.
    void poll(int16_t connection) {
        // A pass polls one connection and moves on to the next, so the others in between are
        // polled too. From connection 0, poll(2) runs passes for 0 and 1, then the one for 2, and
        // leaves 3 as the current one. The number must be one of the listeners, or this loop would
        // not end.
        while (connections.current_connection != connection) {
            loop_pass();
        }
        loop_pass();
    }

    // A client connects on this connection and sends a request.
    void client_sends(int16_t connection, std::string_view request) {
        session(connection).state = ESTABLISHED;
        session(connection).waiting = std::string(request);
    }

    std::vector<std::string> screen_text() {
        std::vector<std::string> rows;
        for (int row = 1; row <= pc::console::ROWS; ++row) {
            std::string text = pc::console::row_text(row);
            // For a blank row the search gives npos, and npos + 1 wraps to 0, so the whole text is
            // erased and the row is left out below.
            text.erase(text.find_last_not_of(' ') + 1);
            if (!text.empty()) {
                rows.push_back(text);
            }
        }
        return rows;
    }

    // The row whose text begins with this text; 0 when none does.
    static int row_starting_with(std::string_view text) {
        // Rows count from 1, which leaves 0 free to mean that no row was found.
        for (int row = 1; row <= pc::console::ROWS; ++row) {
            if (pc::console::row_text(row).rfind(text, 0) == 0) {
                return row;
            }
        }
        return 0;
    }

    // The error line, and the terminated line after it.
    static void expect_fatal_lines(std::string_view error_name) {
        const int error_row =
            row_starting_with(std::string(TCP_ERROR_PREFIX) + std::string(error_name));
        const int terminated_row = row_starting_with(TERMINATED_MESSAGE);
        EXPECT_NE(error_row, 0);
        // Also fails when the terminated line is missing, since its row is then 0.
        EXPECT_GT(terminated_row, error_row);
    }

    int run_zarvo() {
        // Runs the server as a program of the simulated machine, so its end comes back here as an
        // exit code and the test goes on.
        return pc::run_program([](std::span<const std::string>) { zarvo_main(); }, {});
    }

    // Declared first, so it is built before the other members and destroyed after them.
    pc::Machine machine_;
    // Optional so that a test can take the driver away and start the server without one.
    std::optional<StandinDriver> driver_;
    // Zero lets a listen succeed; another value is the driver error it is refused with.
    uint8_t listen_error_ = 0;
    fs::path previous_directory_;
    testing_support::TempFolder web_root_{"main-loop"};
};

TEST_F(MainLoopTest, ServerClockIsTheTickCountInSeconds) {
    // The PC timer ticks about 18.2 times a second, so 18207 ticks are about 1000 seconds.
    pc::manual_clock::set_ticks(18207);
    EXPECT_FLOAT_EQ(server_clock(), static_cast<float>(18207 * SECONDS_PER_TICK));
    pc::manual_clock::set_ticks(0);
    EXPECT_EQ(server_clock(), 0.0f);
}

TEST_F(MainLoopTest, ShortWaitUsesTheBiosWaitInTenMicrosecondUnits) {
    std::optional<driverapi::Registers> seen;
    // Read before the hook is set; afterwards the vector leads to the hook, which would then call
    // itself.
    const driverapi::FarPtr bios_wait = pc::get_vector(pc::BIOS_WAIT_VECTOR);
    pc::HookedVector watch(pc::BIOS_WAIT_VECTOR, "test watch", [&](driverapi::Registers& regs) {
        // Copied before the call is passed on, because the handler may change the registers.
        seen = regs;
        // Without passing the call on, the manual clock would not advance and the last check would
        // fail.
        pc::call_far(bios_wait, regs);
    });
    const uint64_t before = pc::manual_clock::waited_us();
    short_wait(25000);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->ah(), 0x86);
    // The wait is a 32-bit count of microseconds with its high half in CX: 25000 units of 10 make
    // 250000, which is CX 3 and DX 0xD090.
    EXPECT_EQ((uint32_t{seen->cx} << 16) | seen->dx, 250000u);
    EXPECT_EQ(pc::manual_clock::waited_us() - before, 250000u);
}

TEST_F(MainLoopTest, CloseAllConnectionsClosesEveryNumberOfEachKind) {
    ASSERT_EQ(find_driver(), 0);
    for (int16_t number = 0; number < CONNECTION_COUNT; ++number) {
        // Handles from 100 up cannot be mistaken for connection numbers, so the calls show which
        // of the two each kind of close passes.
        session_slots[static_cast<size_t>(number)].handle = static_cast<uint16_t>(100 + number);
    }
    // Starts away from 0, so the last check proves that the number was set back.
    connections.current_connection = 3;
    // Drops what find_driver() recorded, since the comparison below covers all calls and their
    // order.
    driver_->clear_calls();
    close_all_connections();
    std::vector<std::pair<uint16_t, uint16_t>> expected, seen;
    for (uint16_t number = 0; number < 8; ++number) {
        // For number 0 this is the TCP close of handle 100, then the UDP and IP closes of 0;
        // number 1 follows with 101, 1 and 1.
        expected.insert(expected.end(), {{function::TCP_CLOSE, uint16_t(100 + number)},
                                         {function::UDP_CLOSE, number},
                                         {function::IP_CLOSE, number}});
    }
    for (const auto& call : driver_->calls()) {
        seen.emplace_back(call.in.ax, call.in.bx);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(connections.current_connection, 0);
}

TEST_F(MainLoopTest, OpenListenersListensOnPort80WithWaitLimit20) {
    ASSERT_EQ(find_driver(), 0);
    // Leftovers of an earlier connection, which opening the listeners must clear along with the
    // current number.
    connections.listener_states[2] = {100.0f, 1};
    connections.current_connection = 2;
    driver_->clear_calls();
    open_listeners();
    const auto listens = driver_->calls_of(function::TCP_LISTEN);
    ASSERT_EQ(listens.size(), 4u);
    for (const auto& call : listens) {
        EXPECT_EQ(call.in.bx, HTTP_PORT);
        EXPECT_EQ(call.in.dx, LISTEN_WAIT_LIMIT_S);
    }
    for (int16_t number = 0; number < LISTENER_COUNT; ++number) {
        EXPECT_EQ(session_slots[static_cast<size_t>(number)].handle, number + 1);
        EXPECT_EQ(listener(number).idle_since, TIMESTAMP_UNSET);
        EXPECT_EQ(listener(number).seen_established, 0);
    }
    EXPECT_EQ(connections.current_connection, 0);
}

TEST_F(MainLoopTest, EachPassPollsTheNextListener) {
    start_listening();
    driver_->clear_calls();
    for (int pass = 0; pass < 6; ++pass) {
        loop_pass();
    }
    std::vector<uint16_t> polled;
    for (const auto& call : driver_->calls_of(function::TCP_STATUS)) {
        polled.push_back(call.in.bx);
    }
    // Four listeners are polled in turn: six passes reach handles 1 to 4, then 1 and 2 again, and
    // connection 2 is next.
    EXPECT_EQ(polled, (std::vector<uint16_t>{1, 2, 3, 4, 1, 2}));
    // A session that is merely listening must be left alone, however often it is polled.
    EXPECT_TRUE(closed_handles().empty());
    EXPECT_EQ(connections.current_connection, 2);
}

TEST_F(MainLoopTest, AnEstablishedConnectionWithBytesIsReadAnsweredAndListenedOnAgain) {
    start_listening();
    client_sends(1, GET_PAGE);
    // Saved before the pass, which closes this session and puts a new handle in the slot.
    const uint16_t handle = session_slots[1].handle;
    driver_->clear_calls();
    poll(1);

    const auto receives = driver_->calls_of(function::TCP_RECEIVE);
    // One receive per poll, and the request it brings is answered in the same pass.
    ASSERT_EQ(receives.size(), 1u);
    EXPECT_EQ(receives[0].in.cx, RECEIVE_SIZE);
    EXPECT_EQ(request.request_text, GET_PAGE);
    const std::string& sent = tcp_session(handle).sent;
    EXPECT_EQ(sent.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << sent;
    EXPECT_EQ(sent.substr(sent.size() - PAGE.size()), PAGE);
    // The request did not ask for Keep-Alive, so the connection is closed after the answer.
    EXPECT_TRUE(tcp_session(handle).closed);
    EXPECT_NE(session_slots[1].handle, handle);  // listening again on a new session
    EXPECT_EQ(listener(1).idle_since, TIMESTAMP_UNSET);
    EXPECT_EQ(listener(1).seen_established, 0);
    EXPECT_EQ(connections.peer_address, driverapi::IpAddress::from_octets(10, 1, 2, 3));
    EXPECT_EQ(connections.peer_port, 4321);
}

// The state table: what one pass does to a connection in each state it can be found in.
TEST_F(MainLoopTest, StateTable) {
    struct Case {
        const char* name;
        uint8_t state;
        bool closed;   // closed and listened on again in the pass
        bool timing;   // the idle clock runs after the pass
        int16_t seen;  // seen_established after the pass
    };
    const Case cases[] = {
        {"listening", LISTENING, false, false, 0},
        {"established, nothing waiting", ESTABLISHED, false, true, 1},
        {"ended", ENDED, true, false, 0},
        {"opening", OPENING, false, true, 0},
        {"closing", 5, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The globals are cleared for each case, but the driver stays the same, so handles go on
        // counting and must be read from the slot.
        reset_zarvo_state();
        start_listening();
        session(2).state = c.state;
        const uint16_t handle = session_slots[2].handle;
        // Moves the clock on from the time of start-up, so that a time stamp taken then would not
        // equal the one expected below.
        pc::manual_clock::advance_ms(1000);
        poll(2);
        EXPECT_EQ(tcp_session(handle).closed, c.closed);
        EXPECT_EQ(session_slots[2].handle != handle, c.closed);
        EXPECT_EQ(listener(2).idle_since != TIMESTAMP_UNSET, c.timing);
        if (c.timing) {
            // The manual clock does not move by itself during a pass, so the two times can be
            // compared exactly.
            EXPECT_EQ(listener(2).idle_since, server_clock());
        }
        // Opening and closing start the idle clock too, but only an established session is marked
        // as seen.
        EXPECT_EQ(listener(2).seen_established, c.seen);
    }
}

TEST_F(MainLoopTest, AnEndedConnectionIsClosedAtOnceWhateverItsIdleClock) {
    start_listening();
    session(0).state = ESTABLISHED;
    poll(0);
    // Makes sure that the idle clock is running; otherwise the closing below would not show that
    // it is overruled.
    ASSERT_NE(listener(0).idle_since, TIMESTAMP_UNSET);
    ASSERT_EQ(listener(0).seen_established, 1);
    const uint16_t handle = session_slots[0].handle;
    session(0).state = ENDED;
    // One second is far below the idle limit, so the state alone can be the reason for closing.
    pc::manual_clock::advance_ms(1000);
    poll(0);
    EXPECT_TRUE(tcp_session(handle).closed);
    EXPECT_EQ(listener(0).idle_since, TIMESTAMP_UNSET);
    EXPECT_EQ(listener(0).seen_established, 0);
}

TEST_F(MainLoopTest, AnIdleConnectionIsClosedAfter15Seconds) {
    // A client that never finishes connecting is timed like one that connected and sends nothing.
    for (const uint8_t state : {ESTABLISHED, OPENING}) {
        SCOPED_TRACE(int{state});
        reset_zarvo_state();
        start_listening();
        session(3).state = state;
        const uint16_t handle = session_slots[3].handle;
        poll(3);
        const float started = listener(3).idle_since;
        ASSERT_NE(started, TIMESTAMP_UNSET);

        // Just under the limit: the connection stays open, and polling it again must not restart
        // its clock.
        pc::manual_clock::advance_ms(14900);
        poll(3);
        EXPECT_FALSE(tcp_session(handle).closed);
        EXPECT_EQ(listener(3).idle_since, started);

        // Now 15060 ms have passed. The server's clock moves in steps of about 55 ms, so 15000 ms
        // alone might still read as less than 15 seconds, while 15055 or more cannot.
        pc::manual_clock::advance_ms(160);  // 15 s and one 55 ms clock step
        poll(3);
        EXPECT_TRUE(tcp_session(handle).closed);
        EXPECT_NE(session_slots[3].handle, handle);
        EXPECT_EQ(tcp_session(session_slots[3].handle).state, LISTENING);
        EXPECT_EQ(listener(3).idle_since, TIMESTAMP_UNSET);
        EXPECT_EQ(listener(3).seen_established, 0);
    }
}

TEST_F(MainLoopTest, IdleTimeOutAcrossMidnight) {
    start_listening();
    // The server's clock counts seconds of the day: this is 86395, and it falls back to 0 at
    // midnight.
    pc::manual_clock::set_time(23, 59, 55);
    session(0).state = ESTABLISHED;
    const uint16_t handle = session_slots[0].handle;
    poll(0);
    ASSERT_GT(listener(0).idle_since, 86390.0f);

    // 14 seconds later, worked out as 9 + 86400 - 86395. Without adding the day the difference
    // would be negative and the connection would not time out.
    pc::manual_clock::set_time(0, 0, 9);
    poll(0);
    EXPECT_FALSE(tcp_session(handle).closed);

    // One second more makes 15, the limit.
    pc::manual_clock::set_time(0, 0, 10);
    poll(0);
    EXPECT_TRUE(tcp_session(handle).closed);
    EXPECT_EQ(listener(0).idle_since, TIMESTAMP_UNSET);
}

TEST_F(MainLoopTest, KeepAliveIsTimedFromTheFirstIdlePassNotRestartedByLaterRequests) {
    start_listening();
    client_sends(1, GET_PAGE_KEPT);
    const uint16_t handle = session_slots[1].handle;
    poll(1);
    EXPECT_FALSE(tcp_session(handle).closed);
    EXPECT_EQ(listener(1).seen_established, 1);
    // A pass that answers a request does not start the idle clock; the first pass that finds
    // nothing waiting does.
    EXPECT_EQ(listener(1).idle_since, TIMESTAMP_UNSET);

    poll(1);  // nothing waiting: the idle clock starts
    const float started = listener(1).idle_since;
    ASSERT_NE(started, TIMESTAMP_UNSET);

    // Ten of the fifteen seconds go by before the second request comes in.
    pc::manual_clock::advance_ms(10000);
    // Removes the first answer, so the check below can only find the second.
    tcp_session(handle).sent.clear();
    tcp_session(handle).waiting = GET_PAGE_KEPT;
    poll(1);
    EXPECT_EQ(tcp_session(handle).sent.rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_FALSE(tcp_session(handle).closed);
    // The second answer leaves the time stamp as it was, so the limit still counts from the first
    // idle pass.
    EXPECT_EQ(listener(1).idle_since, started);

    // 14900 ms since the clock started, with the second request in between.
    pc::manual_clock::advance_ms(4900);
    poll(1);
    EXPECT_FALSE(tcp_session(handle).closed);
    pc::manual_clock::advance_ms(160);  // 15 s and one 55 ms clock step
    poll(1);
    EXPECT_TRUE(tcp_session(handle).closed);
}

TEST_F(MainLoopTest, RefusedListenAfterAnEndedConnectionEndsTheProgram) {
    start_listening();
    session(1).state = ENDED;
    // Set after start_listening(), so that the four listens of the start-up succeed and only the
    // one after the close is refused.
    listen_error_ = driverapi::dl_code(driverapi::ErrorCode::NoHandles);
    const int code = pc::run_program(
        [this](std::span<const std::string>) {
            // zarvo_main does not run here, so the handler is set by the test; the terminated line
            // is looked for below.
            pc::set_exit_procedure(shutdown_handler);
            poll(1);
            // Reached only if poll() returns; a refused listen has to end the program inside it.
            ADD_FAILURE() << "the loop went on after a refused listen";
        },
        {});
    EXPECT_NE(code, 0);
    // The global keeps the driver's error number, while the screen shows its name.
    EXPECT_EQ(connections.last_tcp_error, 3);
    expect_fatal_lines("TCP_NoHandles");
}

TEST_F(MainLoopTest, StartUpReadsTheAddressesThenRefusedListenEndsWithItsName) {
    const auto info = driver_->info_block();
    // The addresses are put into the driver's info block before the start, because the server
    // reads them from there while starting up.
    pc::write32(info + driverapi::driver_info::LOCAL_ADDRESS,
                driverapi::IpAddress::from_octets(192, 168, 0, 7).value());
    pc::write32(info + driverapi::driver_info::NETMASK,
                driverapi::IpAddress::from_octets(255, 255, 255, 0).value());
    pc::write32(info + driverapi::driver_info::GATEWAY,
                driverapi::IpAddress::from_octets(192, 168, 0, 1).value());
    pc::write32(info + driverapi::driver_info::NAME_SERVER,
                driverapi::IpAddress::from_octets(9, 9, 9, 9).value());
    // Makes the start-up fail at the first listener, which also keeps run_zarvo() from entering
    // the endless loop.
    listen_error_ = driverapi::dl_code(driverapi::ErrorCode::Timeout);

    EXPECT_NE(run_zarvo(), 0);
    EXPECT_EQ(connections.local_address_text, "192.168.0.7");
    EXPECT_EQ(connections.netmask_text, "255.255.255.0");
    EXPECT_EQ(connections.gateway_text, "192.168.0.1");
    EXPECT_EQ(connections.name_server_text, "9.9.9.9");
    // The first refusal ends the program, so the other three listeners are not tried.
    EXPECT_EQ(listens(), 1u);
    EXPECT_EQ(connections.last_tcp_error, 5);
    expect_fatal_lines("TCP_Timeout");
    // The screen frame was painted before the listeners were opened.
    EXPECT_EQ(pc::console::char_at(1, 2), 0xDA);
    // Shows that the addresses were read before the frame was painted.
    EXPECT_NE(pc::console::row_text(1).find(" IP:192.168.0.7  NETMASK: 255.255.255.0"),
              std::string::npos);
}

TEST_F(MainLoopTest, EscEndsTheProgramAfterClosingEverything) {
    const driverapi::FarPtr tick_vector_before = pc::get_vector(pc::USER_TICK_VECTOR);
    // Both keys are queued before the start, and a pass takes one key. This one has no effect, so
    // its pass goes on to poll a connection.
    pc::push_keys("x");
    pc::push_keys(std::string(1, static_cast<char>(pc::KEY_ESC)));

    EXPECT_EQ(run_zarvo(), 0);
    // The key "x" was consumed by one pass that went on to poll; ESC came on the second.
    EXPECT_EQ(driver_->calls_of(function::TCP_STATUS).size(), 1u);
    EXPECT_EQ(listens(), 4u);
    // 8 closes at start-up, 8 more by the termination handler: listeners first, in order.
    const std::vector<uint16_t> closed = closed_handles();
    // CONNECTION_COUNT is 8 and every connection is closed twice, so the second half, from index
    // 8, belongs to the termination.
    ASSERT_EQ(closed.size(), 16u);
    // At the end the slots of the first four connections hold the listeners' handles, 1 to 4.
    EXPECT_EQ(std::vector<uint16_t>(closed.begin() + 8, closed.begin() + 12),
              (std::vector<uint16_t>{1, 2, 3, 4}));
    EXPECT_EQ(driver_->calls_of(function::UDP_CLOSE).size(), 16u);
    EXPECT_EQ(driver_->calls_of(function::IP_CLOSE).size(), 16u);
    // The vector is compared with its value before the run, so the program may not leave a handler
    // of its own behind.
    EXPECT_EQ(pc::get_vector(pc::USER_TICK_VECTOR), tick_vector_before);

    const int terminated_row = row_starting_with(TERMINATED_MESSAGE);
    // An ASSERT, since row 0 stands for "not found" and has no attribute to look up.
    ASSERT_NE(terminated_row, 0);
    EXPECT_EQ(pc::console::attribute_at(1, terminated_row), 0x07);
}

TEST_F(MainLoopTest, WithoutTheDriverOnlyTheMissingDriverLineIsShown) {
    // Takes away the driver that SetUp put in place, before the server looks for it.
    driver_.reset();
    const driverapi::FarPtr tick_vector_before = pc::get_vector(pc::USER_TICK_VECTOR);
    EXPECT_NE(run_zarvo(), 0);
    // Compares all rows that are not blank, so neither a frame nor a terminated line may appear.
    EXPECT_EQ(screen_text(), (std::vector<std::string>{std::string(DRIVER_MISSING_MESSAGE)}));
    EXPECT_EQ(pc::get_vector(pc::USER_TICK_VECTOR), tick_vector_before);
}

}  // namespace
