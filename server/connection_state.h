#pragma once
// The state of the server's connections: each listener's bookkeeping, the connection the loop is
// polling and what its status said, the last fatal error, and the machine's addresses as the
// driver gave them at start-up.

#include <array>
#include <cstdint>
#include <string>

#include "driverapi/ip_address.h"
#include "server/timing.h"

// Connection numbers 0 to LISTENER_COUNT - 1 listen on HTTP_PORT.
constexpr int16_t LISTENER_COUNT = 4;
constexpr uint16_t HTTP_PORT = 80;

struct ListenerState {
    float idle_since = TIMESTAMP_UNSET;  // a server_clock reading, or TIMESTAMP_UNSET
    int16_t seen_established = 0;        // 1 once a pass found it established
};

namespace connections {

// The dynamic-DNS client's outgoing connection number.
extern int16_t update_connection;
// The listener the loop is polling; close_all_connections and open_listeners leave it at 0.
extern int16_t current_connection;
extern std::array<ListenerState, LISTENER_COUNT> listener_states;
// The status of the polled connection, refreshed by tcpstatus on every pass.
extern uint8_t connection_state;
extern uint16_t bytes_waiting;
extern driverapi::IpAddress peer_address;
extern uint16_t peer_port;
// The code of the last listen or open whose failure ended the program.
extern uint16_t last_tcp_error;
// The driver's information block as dotted quads.
extern std::string local_address_text;
extern std::string netmask_text;
extern std::string gateway_text;
extern std::string name_server_text;

}  // namespace connections
