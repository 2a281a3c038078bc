#pragma once
// BIOS services: the time-of-day tick count, the timer tick, the wait service, delays.

#include <cstdint>

#include "pc/time_units.h"

namespace pc {

// BIOS function numbers (AH) that programs call.
namespace bios {
constexpr uint8_t WAIT_FUNCTION = 0x86;  // INT 15h: wait CX:DX microseconds
}  // namespace bios

constexpr uint8_t TIMER_VECTOR = 0x08;
constexpr uint8_t USER_TICK_VECTOR = 0x1C;
constexpr uint8_t BIOS_WAIT_VECTOR = 0x15;    // AH=86h CX:DX microseconds
constexpr uint8_t KEYBOARD_VECTOR = 0x16;     // AH=00h read, AH=01h check
constexpr uint8_t TIME_OF_DAY_VECTOR = 0x1A;  // AH=00h -> CX:DX ticks, AL midnight flag
constexpr uint8_t DOS_VECTOR = 0x21;

// The tick count at 0040:006C.
uint32_t bios_tick_count();
// The tick count for a time of day given in seconds since midnight.
uint32_t ticks_for_seconds(double seconds_since_midnight);

// One timer interrupt: the BIOS brings the tick count up to the clock and calls INT 1Ch through
// the vector table. The timer thread calls it; tests with the manual clock call it themselves.
void timer_interrupt();

// A wait of the BIOS wait service: sleeps on the host, or moves the manual clock on. INT 15h
// AH=86h waits this way for at most PC_WAIT_LIMIT; delays and the host's own waits never are cut.
void bios_wait(uint32_t microseconds);
// A millisecond delay, as a CRT unit's Delay.
void delay_ms(uint32_t milliseconds);

struct TimeOfDay {
    int hours = 0, minutes = 0, seconds = 0, hundredths = 0;
};
// The DOS time of day, from the PC's clock.
TimeOfDay time_of_day();

// The manual clock of unit tests: a time of day that moves only when told (or by bios_wait).
// It does not raise timer interrupts by itself.
namespace manual_clock {
void set_time(int hours, int minutes, int seconds);
void set_ticks(uint32_t ticks);
void advance_ms(uint32_t milliseconds);
void advance_ticks(uint32_t ticks);
// Microseconds spent in bios_wait and delay_ms since the machine booted.
uint64_t waited_us();
}  // namespace manual_clock

// The PC speaker; silent on the host.
void sound(uint32_t hertz);
void no_sound();

// BIOS function numbers, given in AH.
// INT 16h, the keyboard.
constexpr uint8_t KEYBOARD_READ_FUNCTION = 0x00;   // waits -> AL character, AH scan code
constexpr uint8_t KEYBOARD_CHECK_FUNCTION = 0x01;  // -> ZF clear and AX the key, or ZF set
// INT 1Ah, the time of day.
constexpr uint8_t TIME_OF_DAY_READ_FUNCTION = 0x00;  // -> CX:DX ticks, AL midnight flag

}  // namespace pc
