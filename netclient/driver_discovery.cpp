#include "netclient/driver_discovery.h"

#include <atomic>
#include <memory>

#include "driverapi/driver_interface.h"
#include "pc/bios.h"
#include "pc/dos_interrupt.h"
#include "pc/interrupts.h"
#include "pc/memory.h"

using driverapi::FarPtr;
using driverapi::Registers;

namespace netclient {
uint8_t driver_vector = driverapi::DEFAULT_DRIVER_VECTOR;
FarPtr information_block_address{};
FarPtr critical_flag_address{};
FarPtr previous_tick_handler{};
pc::DeferredEvent poll_due_event;
}  // namespace netclient

using netclient::critical_flag_address;
using netclient::driver_vector;
using netclient::information_block_address;
using netclient::poll_due_event;
using netclient::previous_tick_handler;

namespace {

// The tick handler's stub. Kept from the hook until reset_driver_discovery, as a resident
// program's code stays in memory; a plain pointer so that no destructor runs after the PC's
// handler table is gone at process exit.
pc::NativeHandler* tick_stub = nullptr;
bool timer_hooked = false;
// The chain target as the timer thread reads it.
std::atomic<uint32_t> chained_tick_handler{0};

bool carries_signature(FarPtr handler) {
    for (size_t i = 0; i < driverapi::SIGNATURE.size(); ++i) {
        FarPtr at = handler + static_cast<uint16_t>(driverapi::SIGNATURE_OFFSET + i);
        if (pc::read8(at) != static_cast<uint8_t>(driverapi::SIGNATURE[i])) {
            return false;
        }
    }
    return true;
}

void hook_timer_tick() {
    // A second hook would make the handler chain to itself.
    if (timer_hooked) {
        return;
    }
    previous_tick_handler = pc::dos_get_vector(pc::USER_TICK_VECTOR);
    chained_tick_handler.store(previous_tick_handler.to_dword());
    if (tick_stub == nullptr) {
        tick_stub = new pc::NativeHandler("zarvo timer tick", timer_tick_handler);
    }
    pc::dos_set_vector(pc::USER_TICK_VECTOR, tick_stub->address());
    timer_hooked = true;
}

}  // namespace

uint16_t find_driver() {
    poll_due_event.set_handler(driver_poll);
    poll_due_event.enable();

    int found = -1;
    for (int v = driverapi::FIRST_DRIVER_VECTOR; v <= driverapi::LAST_DRIVER_VECTOR; ++v) {
        if (carries_signature(pc::dos_get_vector(static_cast<uint8_t>(v)))) {
            found = v;
            break;
        }
    }
    if (found < 0) {
        return driverapi::dl_code(driverapi::ErrorCode::DriverNotLoaded);
    }
    driver_vector = static_cast<uint8_t>(found);

    // The driver's own calls: no critical flag is known yet.
    Registers info;
    info.ax = driverapi::function::INFORMATION;
    pc::int86(driver_vector, info);
    information_block_address = {info.es, info.di};

    Registers flag;
    flag.ax = driverapi::function::CRITICAL_FLAG;
    pc::int86(driver_vector, flag);
    critical_flag_address = {flag.es, flag.di};
    uint16_t result = flag.dl();

    if (result == 0) {
        hook_timer_tick();
    }
    return result;
}

void timer_tick_handler(Registers& regs) {
    const Registers saved = regs;
    poll_due_event.raise();
    regs = saved;
    pc::call_far(FarPtr::from_dword(chained_tick_handler.load()), regs);
}

void driver_poll() {
    Registers regs;
    regs.ax = driverapi::function::POLL;
    pc::int86(driver_vector, regs);
}

void release_timer_hook() {
    if (!timer_hooked) {
        return;
    }
    pc::dos_set_vector(pc::USER_TICK_VECTOR, previous_tick_handler);
    timer_hooked = false;
}

void serve_pending_poll() {
    poll_due_event.dispatch();
}

void call_driver(Registers& regs) {
    serve_pending_poll();
    // From here to the call there is no dispatch point, so no poll can come between.
    // Before discovery no flag is known and there is nothing to wait on.
    if (!critical_flag_address.is_null()) {
        while (pc::read8(critical_flag_address) != 0) {
        }
    }
    pc::int86(driver_vector, regs);
}

void reset_driver_discovery() {
    if (timer_hooked && pc::get_vector(pc::USER_TICK_VECTOR) == tick_stub->address()) {
        pc::set_vector(pc::USER_TICK_VECTOR, previous_tick_handler);
    }
    timer_hooked = false;
    delete tick_stub;
    tick_stub = nullptr;
    chained_tick_handler.store(0);
    poll_due_event.disable();
    poll_due_event.set_handler({});
    driver_vector = driverapi::DEFAULT_DRIVER_VECTOR;
    information_block_address = {};
    critical_flag_address = {};
    previous_tick_handler = {};
}
