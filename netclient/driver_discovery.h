#pragma once
// Finding the resident driver and keeping it polled from the timer tick.

#include <cstdint>

#include "driverapi/far_pointer.h"
#include "driverapi/registers.h"
#include "pc/deferred_event.h"

namespace netclient {
// Program-wide state set by find_driver.
extern uint8_t driver_vector;  // DEFAULT_DRIVER_VECTOR until discovery
extern driverapi::FarPtr information_block_address;
extern driverapi::FarPtr critical_flag_address;
extern driverapi::FarPtr previous_tick_handler;
extern pc::DeferredEvent poll_due_event;
}  // namespace netclient

// 0: driver found, background polling running; 11: no signature in 0x60..0x7F; other: the
// driver's DL for the critical-flag request.
uint16_t find_driver();
// INT 1Ch: marks the poll due and chains to the previous tick handler.
void timer_tick_handler(driverapi::Registers& regs);
// One call of the driver's poll function.
void driver_poll();
void release_timer_hook();

// Serves a pending poll mark: the test the main flow makes between its steps and in its waits.
void serve_pending_poll();

// Serves a pending poll, waits until the driver's critical flag reads zero, then calls the
// driver (no poll in between). Every TCP, UDP and raw IP operation goes through here.
void call_driver(driverapi::Registers& regs);

// Returns the state to what it is before find_driver (tests). Call it while the machine that
// find_driver ran on is still up: it frees the tick handler's stub slot.
void reset_driver_discovery();
