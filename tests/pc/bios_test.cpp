// The BIOS and DOS services of a booted machine under the manual clock.

#include "pc/bios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "pc/interrupts.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/program.h"

namespace {

using pc::FarPtr;
using pc::Registers;

// Bit 6 of the x86 flags; the keyboard check sets it when no key waits.
constexpr uint16_t ZERO_FLAG = 0x0040;

// Works on its own copy of regs and returns it as the service left it, so a test can read every
// result. The ax argument replaces any ax in regs; its high byte is the function number, its low
// byte AL, so 0x2566 is function 25h with AL = 66h.
Registers call(uint8_t vector, uint16_t ax, Registers regs = {}) {
    regs.ax = ax;
    pc::int86(vector, regs);
    return regs;
}

// The framework builds a new fixture for each test, so each one boots its own machine. Tests lean
// on that: the wait test expects exactly 100000 us waited without reading the counter first.
class BiosTest : public ::testing::Test {
  protected:
    pc::Machine machine{pc::BootOptions::for_tests()};
};

TEST_F(BiosTest, DosGetAndSetVector) {
    Registers set;
    set.ds = 0x1234;
    set.dx = 0x5678;
    // Function 25h takes the vector number in AL and the handler's address in DS:DX; function 35h
    // below gives the address back in ES:BX.
    set = call(pc::DOS_VECTOR, 0x2566, set);
    EXPECT_FALSE(set.carry());
    EXPECT_EQ(pc::get_vector(0x66), (FarPtr{0x1234, 0x5678}));

    Registers got = call(pc::DOS_VECTOR, 0x3566);
    EXPECT_EQ(got.es, 0x1234);
    EXPECT_EQ(got.bx, 0x5678);

    // The BIOS's own vectors read back as the stubs that answer them.
    Registers tick = call(pc::DOS_VECTOR, 0x351C);
    EXPECT_EQ((FarPtr{tick.es, tick.bx}), pc::get_vector(pc::USER_TICK_VECTOR));
    EXPECT_EQ(tick.es, pc::ROM_STUB_SEGMENT);
}

TEST_F(BiosTest, DosAnswersAnUnknownFunctionWithInvalidFunction) {
    // Functions 99h, 00h and FFh. Each must come back to the caller with carry set and DOS error 1
    // in AX.
    for (uint16_t ax : {0x9900, 0x0000, 0xFF00}) {
        SCOPED_TRACE(ax);
        Registers regs = call(pc::DOS_VECTOR, ax);
        EXPECT_TRUE(regs.carry());
        EXPECT_EQ(regs.ax, 1);
    }
}

TEST_F(BiosTest, DosTimeComesFromThePcClock) {
    pc::manual_clock::set_time(13, 45, 30);
    pc::manual_clock::advance_ms(250);
    Registers regs = call(pc::DOS_VECTOR, 0x2C00);
    EXPECT_EQ(regs.ch(), 13);
    EXPECT_EQ(regs.cl(), 45);
    EXPECT_EQ(regs.dh(), 30);
    // DL counts hundredths of a second, so the 250 ms advance reads as 25.
    EXPECT_EQ(regs.dl(), 25);
    pc::TimeOfDay now = pc::time_of_day();
    EXPECT_EQ(now.hours * 10000 + now.minutes * 100 + now.seconds, 134530);
}

TEST_F(BiosTest, DosTerminateEndsTheProgramWithItsCode) {
    int code = pc::run_program(
        [](auto) {
            // Function 4Ch with exit code 7 in AL. The call must leave the lambda for good; the
            // line after it runs only if it came back.
            call(pc::DOS_VECTOR, 0x4C07);
            ADD_FAILURE() << "terminate returned";
        },
        {});
    EXPECT_EQ(code, 7);
}

TEST(TicksForSecondsTest, TimeOfDayToTickCount) {
    struct Case {
        double seconds;
        uint32_t ticks;
    };
    // A day of 1573040 ticks over 86400 s gives about 18.2065 ticks a second, and fractions are
    // cut off: 3600 s is 65543.3, so 65543. Times outside the day wrap: 86400 becomes 0, and -1
    // becomes 1573040 - 18.2 = 1573021.8, so 1573021.
    for (Case c : {Case{0, 0}, Case{1, 18}, Case{3600, 65543}, Case{43200, 786520},
                   Case{86399.99, pc::TICKS_PER_DAY - 1}, Case{86400, 0}, Case{-1, 1573021}}) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(pc::ticks_for_seconds(c.seconds), c.ticks);
    }
}

TEST_F(BiosTest, ManualClockKeepsTheTickCountInMemoryCurrent) {
    pc::manual_clock::set_time(1, 0, 0);
    EXPECT_EQ(pc::bios_tick_count(), 65543u);
    EXPECT_EQ(pc::read32(pc::BIOS_TICK_COUNT), 65543u);

    pc::manual_clock::set_ticks(1000);
    pc::manual_clock::advance_ticks(7);
    EXPECT_EQ(pc::read32(pc::BIOS_TICK_COUNT), 1007u);
    // 55 ms is one tick and a little.
    pc::manual_clock::advance_ms(55);
    EXPECT_EQ(pc::bios_tick_count(), 1008u);
    // The clock must carry the part of a tick left over between calls. 109 ms is 1.98 ticks and
    // 110 ms is 2.003, so the last single millisecond completes the second tick. Were the
    // remainder dropped at each call, 54 ms and 1 ms would add nothing and the count would stay at
    // 1008.
    pc::manual_clock::advance_ms(54);
    EXPECT_EQ(pc::bios_tick_count(), 1008u) << "109 ms: not yet two ticks";
    pc::manual_clock::advance_ms(1);
    EXPECT_EQ(pc::bios_tick_count(), 1009u);
}

TEST_F(BiosTest, ClockReadingCarriesTheMidnightFlagOnce) {
    pc::manual_clock::set_time(23, 59, 59);
    Registers before = call(pc::TIME_OF_DAY_VECTOR, 0x0000);
    // The service returns the count with its high word in CX and its low word in DX.
    EXPECT_EQ((uint32_t{before.cx} << 16) | before.dx, pc::ticks_for_seconds(86399));
    EXPECT_EQ(before.al(), 0);

    pc::manual_clock::advance_ms(1500);
    // Looks at the flag in memory, which leaves it set. The service call that follows hands it
    // over in AL and clears it, so this check has to come first.
    EXPECT_EQ(pc::read8(pc::BIOS_MIDNIGHT_FLAG), 1);
    Registers after = call(pc::TIME_OF_DAY_VECTOR, 0x0000);
    EXPECT_EQ((uint32_t{after.cx} << 16) | after.dx, 9u) << "0.5 s after midnight";
    EXPECT_EQ(after.al(), 1);
    EXPECT_EQ(pc::read8(pc::BIOS_MIDNIGHT_FLAG), 0);
    EXPECT_EQ(call(pc::TIME_OF_DAY_VECTOR, 0x0000).al(), 0);
}

TEST_F(BiosTest, WaitsMoveTheManualClockWithoutSleeping) {
    pc::manual_clock::set_ticks(0);
    Registers wait;
    wait.cx = 0x0001;  // CX:DX = 65536 + 34464 = 100000 us
    wait.dx = 0x86A0;
    // Carry is set beforehand, so finding it clear afterwards shows that the service cleared it.
    wait.flags = Registers::CARRY_FLAG;
    wait = call(pc::BIOS_WAIT_VECTOR, 0x8600, wait);
    EXPECT_FALSE(wait.carry());
    EXPECT_EQ(pc::manual_clock::waited_us(), 100000u);
    // 0.1 s is 1.82 ticks, cut to 1. After the further second below, 1.1 s is 20.03 ticks, so 20:
    // the fraction carries across both kinds of wait.
    EXPECT_EQ(pc::bios_tick_count(), 1u);

    pc::delay_ms(1000);
    EXPECT_EQ(pc::manual_clock::waited_us(), 1100000u);
    EXPECT_EQ(pc::bios_tick_count(), 20u) << "1.1 s";

    // Other system services are not there.
    Registers other = call(pc::BIOS_WAIT_VECTOR, 0xC000);
    EXPECT_TRUE(other.carry());
    EXPECT_EQ(other.ah(), 0x86);
}

// PC_WAIT_LIMIT cuts the waits programs ask of INT 15h, and nothing else: delays and the host's
// own waits keep their length, and so does the clock they move.
TEST(BiosWaitLimitTest, CapsOnlyTheWaitService) {
    // Zero is a real limit that makes each INT 15h wait take no time, not a sign for "no limit".
    // With 300, a request for 2500 us takes 300 and one for 100 keeps its 100.
    for (int64_t limit : {0, 300}) {
        SCOPED_TRACE(limit);
        pc::BootOptions options = pc::BootOptions::for_tests();
        options.wait_limit = std::chrono::microseconds(limit);
        pc::Machine machine(options);
        auto waited_by_int15 = [](uint32_t microseconds) {
            const uint64_t before = pc::manual_clock::waited_us();
            Registers wait;
            wait.cx = static_cast<uint16_t>(microseconds >> 16);
            wait.dx = static_cast<uint16_t>(microseconds & 0xFFFF);
            wait.flags = Registers::CARRY_FLAG;
            wait = call(pc::BIOS_WAIT_VECTOR, 0x8600, wait);
            EXPECT_FALSE(wait.carry());
            return pc::manual_clock::waited_us() - before;
        };
        EXPECT_EQ(waited_by_int15(2500), uint64_t(std::min<int64_t>(2500, limit)));
        EXPECT_EQ(waited_by_int15(100), uint64_t(std::min<int64_t>(100, limit)));
        // The longest wait CX:DX can hold. It must count as a large unsigned number; read as a
        // signed one it would be -1 and slip under the limit.
        EXPECT_EQ(waited_by_int15(0xFFFFFFFF), uint64_t(limit));

        const uint64_t before = pc::manual_clock::waited_us();
        pc::delay_ms(5);
        pc::bios_wait(1000);
        // 5 ms and 1000 us make 6000 us in full, even under a limit of 0.
        EXPECT_EQ(pc::manual_clock::waited_us() - before, 6000u);
    }
}

TEST_F(BiosTest, TimerInterruptCallsTheTickHookThroughTheVectorTable) {
    int ticks_seen = 0;
    // An optional lets the handler name the hook it belongs to, which it needs for chain(), and
    // lets the test unhook it midway with reset().
    std::optional<pc::HookedVector> hook;
    hook.emplace(pc::USER_TICK_VECTOR, "test tick", [&](Registers& regs) {
        ++ticks_seen;
        hook->chain(regs);
    });
    pc::manual_clock::set_ticks(500);
    pc::timer_interrupt();
    pc::timer_interrupt();
    EXPECT_EQ(ticks_seen, 2);
    EXPECT_EQ(pc::bios_tick_count(), 500u) << "the manual clock raises no ticks by itself";
    hook.reset();
    pc::timer_interrupt();
    EXPECT_EQ(ticks_seen, 2);
}

TEST_F(BiosTest, KeyboardServiceChecksWithoutTakingAndReadsInOrder) {
    Registers empty = call(pc::KEYBOARD_VECTOR, 0x0100);
    EXPECT_TRUE(empty.flags & ZERO_FLAG);

    pc::push_keys("a\x1b");
    // Checking twice shows that function 01h leaves the key in place: 'a' is seen both times, and
    // the first read by function 00h still gets it.
    for (int i = 0; i < 2; ++i) {
        Registers check = call(pc::KEYBOARD_VECTOR, 0x0100);
        EXPECT_FALSE(check.flags & ZERO_FLAG);
        EXPECT_EQ(check.al(), 'a');
    }
    EXPECT_EQ(call(pc::KEYBOARD_VECTOR, 0x0000).al(), 'a');
    EXPECT_EQ(call(pc::KEYBOARD_VECTOR, 0x0000).al(), pc::KEY_ESC);
    EXPECT_TRUE(call(pc::KEYBOARD_VECTOR, 0x0100).flags & ZERO_FLAG);
}

}  // namespace
