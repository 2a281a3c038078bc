#include "netkern/resident_driver.h"

#include <algorithm>

#include "driverapi/driver_interface.h"
#include "netkern/driver.h"
#include "pc/idle.h"
#include "pc/interrupts.h"

namespace netkern {

ResidentDriverLoad::ResidentDriverLoad(const Settings& settings) {
    if (!settings.vector) {
        return;
    }
    driver_ = std::make_unique<ResidentDriver>(settings);
    ResidentDriver* driver = driver_.get();
    hook_ = std::make_unique<pc::HookedVector>(
        *settings.vector, "resident TCP/IP driver",
        [driver](Registers& regs) { driver->handle_call(regs); });
    auto stub =
        hook_->stub_bytes().subspan(driverapi::SIGNATURE_OFFSET, driverapi::SIGNATURE.size());
    std::transform(driverapi::SIGNATURE.begin(), driverapi::SIGNATURE.end(), stub.begin(),
                   [](char c) { return std::byte(c); });
    idle_ = std::make_unique<pc::IdleSource>(
        [driver](std::vector<pollfd>& fds) { driver->collect_idle_fds(fds); },
        [driver](std::span<const pollfd> fds) { driver->report_idle_fds(fds); },
        [driver] { driver->push_held_back(); }, [driver] { return driver->input_awaits_status(); });
}

// The idle source and the vector go first, so nothing reaches the driver while it goes. Closed
// connections still sending their answers get a short last chance to finish before their
// sockets go.
ResidentDriverLoad::~ResidentDriverLoad() {
    idle_.reset();
    hook_.reset();
    if (driver_) {
        driver_->stop_late_push();
        driver_->tcp().finish_draining(UNLOAD_DRAIN_LIMIT);
    }
    driver_.reset();
}

}  // namespace netkern
