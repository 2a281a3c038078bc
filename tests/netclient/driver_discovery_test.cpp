#include "netclient/driver_discovery.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "netclient/datagram_operations.h"
#include "netclient/tcp_sessions.h"
#include "pc/bios.h"
#include "pc/interrupts.h"
#include "tests/netclient/netclient_fixture.h"

namespace {

using driverapi::FarPtr;
using driverapi::IpAddress;
using driverapi::Registers;
using netclient::critical_flag_address;
using netclient::driver_vector;
using netclient::information_block_address;
using netclient::poll_due_event;
using netclient::previous_tick_handler;

using testing_support::StandinDriver;
namespace function = driverapi::function;

constexpr std::string_view WRONG_CASE = "tcp_drvr";

struct Installed {
    uint8_t vector;
    std::string_view signature;
};

struct ScanCase {
    std::string name;
    std::vector<Installed> drivers;
    uint16_t result;
    uint8_t chosen_vector;  // driver_vector afterwards
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

using DriverDiscoveryTest = DriverClientTest;

class DriverScanTest : public DriverClientTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(DriverScanTest, TakesTheLowestExactSignatureInRange) {
    const ScanCase& scan = GetParam();
    std::list<StandinDriver> drivers;
    for (const Installed& d : scan.drivers) {
        drivers.emplace_back(d.vector, d.signature);
    }
    // Must be read before the search, because a successful one replaces this vector and saves the
    // old value.
    const FarPtr tick_before = pc::get_vector(pc::USER_TICK_VECTOR);

    EXPECT_EQ(find_driver(), scan.result);
    EXPECT_EQ(driver_vector, scan.chosen_vector);

    for (const StandinDriver& d : drivers) {
        // With drivers at 0x70 and 0x62 only 0x62 counts as chosen, so the one at 0x70 must show
        // no calls: the scan may not probe a candidate by calling it.
        bool chosen = scan.result == 0 && d.vector() == scan.chosen_vector;
        if (!chosen) {
            EXPECT_TRUE(d.calls().empty()) << "vector " << int(d.vector()) << " was called";
            continue;
        }
        // Fatal on a mismatch, since the next lines index both entries. The information request
        // comes first and the critical flag request second.
        ASSERT_EQ(d.calls().size(), 2u);
        EXPECT_EQ(d.calls()[0].in.ax, function::INFORMATION);
        EXPECT_EQ(d.calls()[1].in.ax, function::CRITICAL_FLAG);
        EXPECT_EQ(information_block_address, d.info_block());
        EXPECT_EQ(critical_flag_address, d.critical_flag());
    }
    // Success must both replace the tick vector and save what was there. Failure must leave the
    // vector alone and the flag address null, which relies on the reset before each test.
    if (scan.result == 0) {
        EXPECT_NE(pc::get_vector(pc::USER_TICK_VECTOR), tick_before);
        EXPECT_EQ(previous_tick_handler, tick_before);
    } else {
        EXPECT_EQ(pc::get_vector(pc::USER_TICK_VECTOR), tick_before);
        EXPECT_TRUE(critical_flag_address.is_null());
    }
}

const std::string_view SIG = driverapi::SIGNATURE;

// Result 11 means that no driver was found, and driver_vector then holds the default. 0x5F and
// 0x80 sit one step outside the range on either side, so a scan that ran one too far at either end
// would return 0. A wrong signature at 0x60 must not stop the scan from reaching 0x6A.
INSTANTIATE_TEST_SUITE_P(
    Vectors, DriverScanTest,
    ::testing::Values(
        ScanCase{"AtSixtyFive", {{0x65, SIG}}, 0, 0x65},
        ScanCase{"LowestOfTwoWins", {{0x70, SIG}, {0x62, SIG}}, 0, 0x62},
        ScanCase{"DefaultVector", {{0x61, SIG}}, 0, 0x61},
        ScanCase{"RangeEnds", {{0x7F, SIG}}, 0, 0x7F},
        ScanCase{"NoneAnywhere", {}, 11, driverapi::DEFAULT_DRIVER_VECTOR},
        ScanCase{
            "LowerCaseDoesNotMatch", {{0x60, WRONG_CASE}}, 11, driverapi::DEFAULT_DRIVER_VECTOR},
        ScanCase{"LowerCaseSkipped", {{0x60, WRONG_CASE}, {0x6A, SIG}}, 0, 0x6A},
        ScanCase{
            "OutsideTheRange", {{0x5F, SIG}, {0x80, SIG}}, 11, driverapi::DEFAULT_DRIVER_VECTOR},
        ScanCase{"ShortSignature", {{0x66, "TCP_DRV"}}, 11, driverapi::DEFAULT_DRIVER_VECTOR}),
    [](const auto& info) { return info.param.name; });

// Every DOS call the client makes, recorded and passed on to DOS.
struct DosCallRecorder {
    // Declared before the hook, so it exists when the first call arrives and outlives the hook on
    // destruction. The hook's lambda holds this, so a recorder must stay where it was built.
    std::vector<Registers> calls;
    pc::HookedVector hook{pc::DOS_VECTOR, "DOS call recorder", [this](Registers& regs) {
                              // Copied before chaining, because DOS returns its results in the
                              // same registers and would overwrite the inputs the tests look at.
                              calls.push_back(regs);
                              hook.chain(regs);
                          }};
};

TEST_F(DriverDiscoveryTest, TheScanAsksDosForEachVectorInTurn) {
    DosCallRecorder dos;
    // With no driver installed the scan runs to its end: 32 requests, AL going from 0x60 to 0x7F.
    // The exact count also shows that a failed search never asks for the tick vector.
    EXPECT_EQ(find_driver(), 11);
    ASSERT_EQ(dos.calls.size(), 32u);
    for (size_t i = 0; i < dos.calls.size(); ++i) {
        EXPECT_EQ(dos.calls[i].ah(), 0x35) << i;
        EXPECT_EQ(dos.calls[i].al(), driverapi::FIRST_DRIVER_VECTOR + i) << i;
    }
}

TEST_F(DriverDiscoveryTest, TheTickHookIsReadAndSetThroughDos) {
    // A driver at 0x62 ends the scan after three reads, which keeps the expected list short.
    StandinDriver d(0x62);
    DosCallRecorder dos;
    ASSERT_EQ(find_driver(), 0);

    std::vector<std::pair<uint8_t, uint8_t>> asked;  // AH, AL
    for (const Registers& call : dos.calls) {
        asked.emplace_back(call.ah(), call.al());
    }
    // Function 0x35 reads a vector and 0x25 sets one. The read of 0x1C has to precede the set, or
    // the handler to chain to would be lost.
    EXPECT_EQ(asked, (std::vector<std::pair<uint8_t, uint8_t>>{
                         {0x35, 0x60}, {0x35, 0x61}, {0x35, 0x62}, {0x35, 0x1C}, {0x25, 0x1C}}));
    ASSERT_EQ(dos.calls.size(), 5u);
    // The vector set is the tick handler's, and what it replaced is what DOS gave back.
    const FarPtr set_to{dos.calls[4].ds, dos.calls[4].dx};
    EXPECT_EQ(pc::get_vector(pc::USER_TICK_VECTOR), set_to);
    EXPECT_NE(set_to, previous_tick_handler);
}

TEST_F(DriverDiscoveryTest, EveryLaterCallGoesToTheFoundVector) {
    // Occupies the default vector with a signature that does not match, so an operation that
    // ignored driver_vector would be recorded here.
    StandinDriver decoy(driverapi::DEFAULT_DRIVER_VECTOR, "NOTADRVR");
    StandinDriver& d = found_driver(0x65);

    uint8_t state = 0;
    uint16_t waiting = 0, cx = 0, port = 0, handle = 0;
    IpAddress peer;
    tcpstatus(0, state, waiting, cx, peer, port);
    udpopen(handle, port, IpAddress{}, 53);
    ipclose(3);
    driver_poll();

    // The fixture cleared the calls made during discovery, so this holds only the four operations
    // above, in order.
    std::vector<uint16_t> seen;
    for (const auto& call : d.calls()) {
        seen.push_back(call.in.ax);
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{function::TCP_STATUS, function::UDP_OPEN,
                                           function::IP_CLOSE, function::POLL}));
    EXPECT_TRUE(decoy.calls().empty());
}

TEST_F(DriverDiscoveryTest, AFailedCriticalFlagRequestReturnsItsCodeAndHooksNothing) {
    // Installed directly, because found_driver expects the search to succeed.
    driver.emplace();
    driver->script(function::CRITICAL_FLAG, {.dl = 3});
    const FarPtr tick_before = pc::get_vector(pc::USER_TICK_VECTOR);

    EXPECT_EQ(find_driver(), 3);
    EXPECT_EQ(pc::get_vector(pc::USER_TICK_VECTOR), tick_before);
    release_timer_hook();  // nothing was hooked, nothing to put back
    EXPECT_EQ(pc::get_vector(pc::USER_TICK_VECTOR), tick_before);
}

// The handler that was on INT 1Ch before the server's: counts the chained calls and keeps the
// registers they brought.
struct PreviousTickHandler {
    // Declared before the hook that appends to it, so that it is destroyed after the hook is gone.
    std::vector<Registers> seen;
    pc::HookedVector hook{pc::USER_TICK_VECTOR, "earlier tick hook",
                          [this](Registers& regs) { seen.push_back(regs); }};
};

TEST_F(DriverDiscoveryTest, TickHandlerOnlyMarksThePollAndChainsWithRegistersIntact) {
    // Has to be in place before the search, which saves whatever handler it finds on the vector.
    PreviousTickHandler earlier;
    StandinDriver& d = found_driver();
    ASSERT_EQ(previous_tick_handler, earlier.hook.address());

    // Each register gets a different value, so a swapped pair shows up as well as a lost one.
    Registers regs{.ax = 0x1111,
                   .bx = 0x2222,
                   .cx = 0x3333,
                   .dx = 0x4444,
                   .si = 0x5555,
                   .di = 0x6666,
                   .bp = 0x7777,
                   .ds = 0x8888,
                   .es = 0x9999,
                   .flags = 0x0202};
    // The interrupt takes regs by reference, so the comparison needs its own copy.
    const Registers given = regs;
    pc::int86(pc::USER_TICK_VECTOR, regs);

    ASSERT_EQ(earlier.seen.size(), 1u);
    const Registers& chained = earlier.seen[0];
    EXPECT_EQ(std::tie(chained.ax, chained.bx, chained.cx, chained.dx, chained.si, chained.di,
                       chained.bp, chained.ds, chained.es, chained.flags),
              std::tie(given.ax, given.bx, given.cx, given.dx, given.si, given.di, given.bp,
                       given.ds, given.es, given.flags));
    EXPECT_TRUE(d.calls().empty()) << "the tick handler never calls the driver";
    EXPECT_TRUE(poll_due_event.pending());

    serve_pending_poll();
    EXPECT_EQ(d.calls_of(function::POLL).size(), 1u);
}

TEST_F(DriverDiscoveryTest, ReleasePutsThePreviousTickHandlerBack) {
    PreviousTickHandler earlier;
    StandinDriver& d = found_driver();
    // After the release a tick reaches the earlier handler directly and marks nothing, so the
    // dispatch below has no poll to serve.
    release_timer_hook();
    EXPECT_EQ(pc::get_vector(pc::USER_TICK_VECTOR), earlier.hook.address());

    pc::timer_interrupt();
    serve_pending_poll();
    EXPECT_EQ(earlier.seen.size(), 1u);
    EXPECT_TRUE(d.calls().empty());
}

TEST_F(DriverDiscoveryTest, BiosTicksEachLeaveOnePollAndDispatchServesAtMostOne) {
    StandinDriver& d = found_driver();
    // The mark does not count ticks: two before a dispatch give one poll, and the second dispatch
    // finds nothing.
    pc::timer_interrupt();
    pc::timer_interrupt();
    serve_pending_poll();
    serve_pending_poll();
    EXPECT_EQ(d.calls_of(function::POLL).size(), 1u);

    serve_pending_poll();  // nothing pending
    EXPECT_EQ(d.calls_of(function::POLL).size(), 1u);
}

TEST_F(DriverDiscoveryTest, TwoTicksDuringThePollLeaveExactlyOneMorePoll) {
    StandinDriver& d = found_driver();
    int polls = 0;
    int nested = 0;
    int depth = 0;
    // The first poll raises two ticks and tries to dispatch from inside itself. The mark must be
    // cleared before the driver is called, or these ticks would be wiped out with it. Polls thus
    // go 1, then 2 on the next dispatch, then stay at 2.
    d.on_call(function::POLL, [&](Registers&) {
        ++polls;
        if (++depth > 1) {
            ++nested;
        }
        // Limited to the first poll, since ticks raised in every poll would leave another one due
        // each time.
        if (polls == 1) {
            pc::timer_interrupt();
            pc::timer_interrupt();
            serve_pending_poll();  // a dispatch point reached inside the poll: must not nest
        }
        --depth;
    });

    pc::timer_interrupt();
    serve_pending_poll();
    EXPECT_EQ(polls, 1);
    serve_pending_poll();
    EXPECT_EQ(polls, 2);
    serve_pending_poll();
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(nested, 0);
}

TEST_F(DriverDiscoveryTest, APendingPollIsServedBeforeTheFlagWaitNeverBetweenWaitAndCall) {
    StandinDriver& d = found_driver();
    // A tick before the operation: served at its start.
    pc::timer_interrupt();
    // Ticks while the operation waits for the flag: left pending until after the call.
    d.hold_critical_flag(3, [] { pc::timer_interrupt(); });
    EXPECT_EQ(tcpsend(0, "x"), 0);

    ASSERT_EQ(d.calls().size(), 2u);
    EXPECT_EQ(d.calls()[0].in.ax, function::POLL);
    EXPECT_EQ(d.calls()[1].in.ax, function::TCP_SEND);
    EXPECT_TRUE(poll_due_event.pending());

    // However many ticks came during the wait, they leave a single poll, which becomes the third
    // call.
    serve_pending_poll();
    ASSERT_EQ(d.calls().size(), 3u);
    EXPECT_EQ(d.calls()[2].in.ax, function::POLL);
}

TEST_F(DriverDiscoveryTest, DriverPollDoesNotWaitForTheCriticalFlag) {
    StandinDriver& d = found_driver();
    // Held far longer than the test needs: a poll that waited would raise the read count, which
    // must stay exactly the same.
    d.hold_critical_flag(1000);
    const int reads_before = d.critical_flag_reads();
    driver_poll();
    EXPECT_EQ(d.calls_of(function::POLL).size(), 1u);
    EXPECT_EQ(d.critical_flag_reads(), reads_before);
}

}  // namespace
