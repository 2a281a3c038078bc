#pragma once
// What the server program holds between calls, reset for a test: the server's own state, the
// connections' session slots and the driver found.

#include "netclient/driver_discovery.h"
#include "netclient/tcp_sessions.h"
#include "server/server_state.h"

namespace testing_support {

inline void reset_zarvo_state() {
    reset_server_state();
    reset_session_slots();
    reset_driver_discovery();
}

}  // namespace testing_support
