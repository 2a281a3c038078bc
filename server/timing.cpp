/*
 * Turns the BIOS tick count into seconds and measures spans on that scale. Short waits go to the
 * BIOS wait interrupt, with a pending poll served before and after it.
 */
#include "server/timing.h"

#include <algorithm>

#include "driverapi/registers.h"
#include "netclient/driver_discovery.h"
#include "pc/bios.h"
#include "pc/interrupts.h"
#include "pc/time_units.h"

namespace {

constexpr uint32_t MICROSECONDS_PER_UNIT = 10;

}  // namespace

float server_clock() {
    return static_cast<float>(pc::bios_tick_count() * SECONDS_PER_TICK);
}

float seconds_since(float since) {
    return pc::seconds_between(since, server_clock());
}

void short_wait(uint32_t units) {
    // Widened before the product, which 32 bits could overflow: 500,000,000 units make
    // 5,000,000,000 microseconds, capped next at UINT32_MAX instead of wrapping.
    const uint64_t wanted_us = uint64_t{units} * MICROSECONDS_PER_UNIT;
    const auto microseconds = static_cast<uint32_t>(std::min<uint64_t>(wanted_us, UINT32_MAX));
    serve_pending_poll();
    driverapi::Registers regs;
    regs.set_ah(pc::bios::WAIT_FUNCTION);
    // The wait is split over two registers, high word first: 100,000 microseconds (0x186A0) go as
    // CX 1 and DX 0x86A0.
    regs.cx = static_cast<uint16_t>(microseconds >> 16);
    regs.dx = static_cast<uint16_t>(microseconds & 0xFFFF);
    pc::int86(pc::BIOS_WAIT_VECTOR, regs);
    serve_pending_poll();
}
