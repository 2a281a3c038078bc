#include "ping/timing.h"

#include <cmath>

#include "driverapi/registers.h"
#include "pc/bios.h"
#include "pc/interrupts.h"
#include "pc/time_units.h"
#include "ping/ping_program.h"

namespace ping {

namespace {

constexpr uint8_t READ_CLOCK = 0x00;  // INT 1Ah AH=00h -> CX:DX ticks, AL midnight flag

}  // namespace

uint32_t clock_ticks() {
    driverapi::Registers regs;
    regs.set_ah(READ_CLOCK);
    pc::int86(pc::TIME_OF_DAY_VECTOR, regs);
    const uint32_t reading = (uint32_t{regs.cx} << 16) | regs.dx;
    // The midnight flag is not used: another reader may have taken it, while a count that went
    // down always means that midnight has passed.
    if (reading < state.last_bios_reading) {
        ++state.days_passed;
    }
    state.last_bios_reading = reading;
    return reading + state.days_passed * pc::TICKS_PER_DAY;
}

uint32_t deadline_after(uint32_t milliseconds) {
    const auto ticks = static_cast<uint32_t>(std::lround(milliseconds * pc::TICKS_PER_MILLISECOND));
    return clock_ticks() + ticks;
}

bool deadline_passed(uint32_t deadline) {
    return static_cast<int32_t>(clock_ticks() - deadline) >= 0;
}

}  // namespace ping
