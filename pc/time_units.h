#pragma once
// The units of time of the PC and of the programs on it, in one place so that a figure is named
// once and two figures for the same rate cannot pass for each other.
//
// They sit beside the BIOS because its clock is what they describe: the time of day is a count
// of timer ticks since midnight that starts again at 0 when the day is over, and every program
// clock is read from it. Header-only, so that the programs take the names without the BIOS.

#include <cstdint>

namespace pc {

// The timer's rate: 1193180 / 65536 ticks a second, about 18.2065.
constexpr double TICKS_PER_SECOND = 1193180.0 / 65536.0;
// The ticks of one day, after which the count starts again at 0.
constexpr uint32_t TICKS_PER_DAY = 0x1800B0;
constexpr uint32_t SECONDS_PER_DAY = 86400;

// ping's own figures. Its round-trip times and its time limits in seconds count with the rate
// rounded to a tenth; a wait in milliseconds is turned into ticks with a closer one.
constexpr double ROUNDED_TICKS_PER_SECOND = 18.2;
constexpr double TICKS_PER_MILLISECOND = 0.0182064819336;

// Seconds from one clock reading (seconds since midnight) to a later one; a later reading below
// the earlier one means that midnight has passed in between.
constexpr float seconds_between(float earlier, float later) {
    if (later < earlier) {
        later += SECONDS_PER_DAY;
    }
    return later - earlier;
}

static_assert(seconds_between(SECONDS_PER_DAY - 1.0f, 10.0f) == 11.0f);

}  // namespace pc
