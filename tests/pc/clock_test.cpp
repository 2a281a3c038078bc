// The real clock: the timer thread, PC_TIME and the host's waits. Every wait here is bounded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "pc/bios.h"
#include "pc/interrupts.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace {

using namespace std::chrono_literals;
using pc::Registers;

// Without a start_time the option stays empty; a test that depends on the hour passes text such as
// "23:59:59.5".
pc::BootOptions real_clock(std::optional<std::string> start_time = std::nullopt) {
    pc::BootOptions options = pc::BootOptions::for_tests();
    options.clock = pc::ClockMode::Real;
    options.start_time = std::move(start_time);
    return options;
}

// Waits up to limit for done() to hold.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // limit. A failure can come slightly late, by a sleep and a call of done().
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(RealClockTest, TickHookRunsOnTheTimerThreadAndItsMarkReachesTheMainFlow) {
    // What the hook touches outlives the machine, whose timer thread may be inside the hook.
    std::atomic<bool> mark{false};
    std::atomic<std::thread::id> hook_thread{};
    std::atomic<int> ticks{0};
    pc::Machine machine(real_clock());
    // Declared after the machine, so it is destroyed first and the vector is unhooked while the
    // machine still exists.
    pc::HookedVector hook(pc::USER_TICK_VECTOR, "tick mark", [&](Registers&) {
        hook_thread.store(std::this_thread::get_id());
        ++ticks;
        // Stored last: once the main flow sees the mark, the thread id written before it is
        // visible too.
        mark.store(true);
    });
    ASSERT_TRUE(eventually([&] { return mark.load(); }));
    EXPECT_NE(hook_thread.load(), std::this_thread::get_id());

    // About 18.2 a second, and the tick count goes up with them.
    uint32_t first_count = pc::bios_tick_count();
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 6; }));
    // At least one tick came before first_count was read, so six hook runs mean at most five more.
    // Asking for three leaves room for ticks that slip in between.
    EXPECT_GE(pc::bios_tick_count(), first_count + 3);
}

TEST(RealClockTest, ClockStartedBeforeMidnightRestartsTheTickCountAtZero) {
    pc::Machine machine(real_clock("23:59:59.5"));
    uint32_t at_boot = pc::bios_tick_count();
    // Half a second before midnight is 9.1 ticks short of the full day; 12 allows for rounding.
    EXPECT_GE(at_boot, pc::TICKS_PER_DAY - 12);
    pc::TimeOfDay boot_time = pc::time_of_day();
    EXPECT_EQ(boot_time.hours, 23);
    EXPECT_EQ(boot_time.minutes, 59);

    // Before midnight the count is above 1.5 million, so a value under 100 can only mean it
    // restarted. 100 ticks last about 5.5 s, longer than the 2.5 s limit, so the polling cannot
    // miss them.
    ASSERT_TRUE(eventually([] { return pc::bios_tick_count() < 100; }, 2500ms));
    Registers regs;
    pc::int86(pc::TIME_OF_DAY_VECTOR, regs);
    EXPECT_EQ(regs.al(), 1) << "midnight has passed";
    EXPECT_EQ(pc::time_of_day().hours, 0);
}

TEST(RealClockTest, StartTimeSetsTheTimeOfDay) {
    pc::Machine machine(real_clock("08:30:00"));
    pc::TimeOfDay now = pc::time_of_day();
    EXPECT_EQ(now.hours, 8);
    EXPECT_EQ(now.minutes, 30);
    EXPECT_LE(now.seconds, 1);
    // 8:30 is 30600 s, or 557118 ticks. The 20 ticks of tolerance are about 1.1 s, in step with
    // the second allowed above.
    EXPECT_NEAR(pc::bios_tick_count(), pc::ticks_for_seconds(8 * 3600 + 30 * 60), 20);
}

TEST(RealClockTest, BiosWaitSleepsOnTheHost) {
    pc::Machine machine(real_clock());
    auto start = std::chrono::steady_clock::now();
    pc::bios_wait(30000);
    pc::delay_ms(20);
    // 30000 us and 20 ms add up to 50 ms. Only a lower bound is checked, as the host may sleep
    // longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(pc::manual_clock::waited_us(), 0u);
    // The manual clock's controls refuse to work under the real clock, and the real waits above
    // left its counter at zero.
    EXPECT_THROW(pc::manual_clock::advance_ms(1), std::logic_error);
}

}  // namespace
