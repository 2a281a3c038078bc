/*
 * Pairs each new session's handle with the lowest free resident slot and takes both back together.
 */
#include "netkern/sessions.h"

namespace netkern {

std::optional<SessionId> HandleSpace::allocate() {
    size_t slot = 0;
    while (slot < MAX_SESSIONS && slots_in_use_[slot]) {
        ++slot;
    }
    // A free slot means fewer than 64 handles are open, so the search for a handle below must end.
    if (slot == MAX_SESSIONS) {
        return std::nullopt;
    }
    uint16_t handle = last_handle_;
    do {
        ++handle;
    } while (handle == 0 || handles_in_use_[handle]);
    last_handle_ = handle;
    slots_in_use_[slot] = true;
    handles_in_use_[handle] = true;
    return SessionId{handle, slot};
}

void HandleSpace::release(SessionId id) {
    slots_in_use_[id.slot] = false;
    handles_in_use_[id.handle] = false;
}

}  // namespace netkern
