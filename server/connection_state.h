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

struct ServerConnections {
    // The dynamic-DNS client's outgoing connection number.
    int16_t update_connection = 0;
    // The listener the loop is polling; close_all_connections and open_listeners leave it at 0.
    int16_t current_connection = 0;
    std::array<ListenerState, LISTENER_COUNT> listener_states{};
    // The status of the polled connection, refreshed by tcpstatus on every pass.
    uint8_t connection_state = 0;
    uint16_t bytes_waiting = 0;
    driverapi::IpAddress peer_address{};
    uint16_t peer_port = 0;
    // The code of the last listen or open whose failure ended the program.
    uint16_t last_tcp_error = 0;
    // The driver's information block as dotted quads.
    std::string local_address_text;
    std::string netmask_text;
    std::string gateway_text;
    std::string name_server_text;
};
extern ServerConnections connections;
