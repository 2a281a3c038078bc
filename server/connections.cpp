/*
 * Closes connections and puts the listeners back to listening, keeping their bookkeeping in
 * connections in step. Each listen goes through listen_on, so a refusal ends the program through
 * tcp_error_exit, at the first opening as well as at a later reopening.
 */
#include "server/connections.h"

#include <string>

#include "netclient/address_text.h"
#include "netclient/datagram_operations.h"
#include "netclient/tcp_sessions.h"
#include "pc/console.h"
#include "pc/program.h"
#include "server/connection_state.h"
#include "server/request_log.h"

namespace {

// Listens on a connection number; a refusal ends the program.
void listen_on(int16_t connection) {
    uint16_t local_port = HTTP_PORT;
    const uint16_t result = tcplisten(connection, local_port, LISTEN_WAIT_LIMIT_S);
    if (result != 0) {
        tcp_error_exit(result);
    }
}

}  // namespace

void close_all_connections() {
    // Covers all connection numbers, not just the listeners, and uses the same number as TCP
    // connection and as UDP and raw IP handle.
    for (int16_t number = 0; number < CONNECTION_COUNT; ++number) {
        tcpclose(number);
        log_connection_closed(number);
        const auto handle = static_cast<uint16_t>(number);
        udpclose(handle);
        ipclose(handle);
    }
    connections.current_connection = 0;
}

void open_listeners() {
    for (int16_t number = 0; number < LISTENER_COUNT; ++number) {
        listen_on(number);
        connections.listener_states[static_cast<size_t>(number)] = ListenerState{};
    }
    connections.current_connection = 0;
}

void close_and_listen_again(int16_t connection) {
    // A number outside 0 to 3 throws here, before anything is closed.
    ListenerState& listener = connections.listener_states.at(static_cast<size_t>(connection));
    listener.seen_established = 0;
    tcpclose(connection);
    log_connection_closed(connection);
    listen_on(connection);
    listener.idle_since = TIMESTAMP_UNSET;
}

void tcp_error_exit(uint16_t code) {
    // Stored before the exit, as exit_program does not return.
    connections.last_tcp_error = code;
    pc::console::write_line(std::string(TCP_ERROR_PREFIX) + std::string(tcp_error_name(code)));
    pc::exit_program(EXIT_FATAL);
}
