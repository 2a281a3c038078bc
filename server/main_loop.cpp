// The server's main program: start-up in its fixed order, the connection loop that polls one
// listener per pass, the idle time-out, and the termination handler.

#include "server/main_loop.h"

#include <string>

#include "driverapi/driver_interface.h"
#include "driverapi/ip_address.h"
#include "dyndns/service_settings.h"
#include "dyndns/update_cycle.h"
#include "netclient/address_text.h"
#include "netclient/driver_discovery.h"
#include "netclient/tcp_sessions.h"
#include "pc/console.h"
#include "pc/dos_files.h"
#include "pc/keyboard.h"
#include "pc/memory.h"
#include "pc/program.h"
#include "server/configuration.h"
#include "server/connection_state.h"
#include "server/connections.h"
#include "server/request_log.h"
#include "server/request_routing.h"
#include "server/request_state.h"
#include "server/status_screen.h"
#include "server/timing.h"

namespace {

// Reads the state tcpstatus stored for the current pass, so it holds only for the listener
// loop_pass is handling.
bool is_state(driverapi::TcpState state) {
    return connections.connection_state == static_cast<uint8_t>(state);
}

// The offset counts from the start of the driver's information block, so find_driver must have
// succeeded first.
std::string address_text_at(size_t offset) {
    return ip_to_text(driverapi::IpAddress(
        pc::read32(netclient::information_block_address + static_cast<uint16_t>(offset))));
}

// A clock already running is left alone: restarting it on every idle pass would keep the time-out
// from ever being reached.
void start_idle_clock(ListenerState& listener) {
    if (listener.idle_since == TIMESTAMP_UNSET) {
        listener.idle_since = server_clock();
    }
}

void read_keyboard() {
    // key_pressed is the PC's idle point: with nothing to do it waits for a key, network
    // activity or the next tick, so the loop does not burn the host's core.
    if (!pc::key_pressed()) {
        return;
    }
    // Every key is taken, though only Esc acts; one left waiting would keep key_pressed true and
    // end its idle wait at once.
    const auto key = pc::poll_key();
    if (key == pc::KEY_ESC) {
        pc::exit_program(0);
    }
}

void act_on_state(int16_t c) {
    ListenerState& listener = connections.listener_states[static_cast<size_t>(c)];
    // Waiting for a client is not idleness, so no clock starts here.
    if (is_state(driverapi::TcpState::Listening)) {
        return;
    }
    if (is_state(driverapi::TcpState::Ended)) {
        // Cleared before listening again, so that check_idle_timeout, later in this pass, does not
        // close the fresh listener a second time.
        listener.idle_since = TIMESTAMP_UNSET;
        show_status();
        close_and_listen_again(c);
        return;
    }
    if (is_state(driverapi::TcpState::Established)) {
        // Shows the status on the first pass that finds the client connected, not on each one
        // after it.
        if (listener.seen_established == 0) {
            listener.seen_established = 1;
            show_status();
        }
        if (connections.bytes_waiting != 0) {
            // Blanks overwrite the whole buffer, so a short receive is not followed by the tail of
            // an earlier request; log_request trims them again.
            request.request_text.assign(RECEIVE_SIZE, ' ');
            tcpreceive(c, RECEIVE_SIZE, request.request_text);
            serve_pending_poll();
            handle_request();
            serve_pending_poll();
            show_status();
        } else {
            start_idle_clock(listener);
        }
        return;
    }
    // Any other state, such as a half-finished handshake or close, is timed too, so a stalled one
    // cannot hold the listener for good.
    start_idle_clock(listener);
}

// With the limit at 15, a listener idle for 14.9 seconds stays and one idle for 15 is closed.
void check_idle_timeout(int16_t c) {
    ListenerState& listener = connections.listener_states[static_cast<size_t>(c)];
    if (listener.idle_since == TIMESTAMP_UNSET) {
        return;
    }
    if (seconds_since(listener.idle_since) < IDLE_TIMEOUT_S) {
        return;
    }
    if (listener.seen_established == 1) {
        show_status();
    }
    close_and_listen_again(c);
}

}  // namespace

void shutdown_handler() {
    close_all_connections();
    release_timer_hook();
    pc::console::set_colors(LIGHT_GREY, BLACK);
    pc::console::write_line();
    pc::console::write_line(TERMINATED_MESSAGE);
    pc::dos::close_all_files();
    // With the handle gone, write_log returns early, so nothing more is written to the closed
    // file.
    request_log.log_file.reset();
}

void zarvo_main() {
    connections.update_connection = 0;
    read_configuration();
    dyndns::read_service_settings();
    if (find_driver() != 0) {
        if (pc::console::where_x() != 1) {
            pc::console::write_line();
        }
        pc::console::write_line(DRIVER_MISSING_MESSAGE);
        pc::exit_program(EXIT_FATAL);
    }
    connections.local_address_text = address_text_at(driverapi::driver_info::LOCAL_ADDRESS);
    connections.netmask_text = address_text_at(driverapi::driver_info::NETMASK);
    connections.gateway_text = address_text_at(driverapi::driver_info::GATEWAY);
    connections.name_server_text = address_text_at(driverapi::driver_info::NAME_SERVER);

    // Set only once the driver is found: the exit above must not run a handler that closes
    // connections through it.
    pc::set_exit_procedure(shutdown_handler);
    close_all_connections();

    draw_fresh_screen();
    show_status();

    open_listeners();
    dyndns::start_update_clocks();
    for (;;) {
        loop_pass();
    }
}

void loop_pass() {
    if (settings.keepalive == 1) {
        dyndns::keepalive_check();
    }
    if (settings.dyndns == 1) {
        dyndns::update_cycle();
    }
    serve_pending_poll();
    read_keyboard();
    serve_pending_poll();

    // Stays the same through the whole pass, since log_request picks its carry by
    // current_connection.
    const int16_t c = connections.current_connection;

    uint16_t cx_value = 0;
    // Must precede act_on_state, which decides on the state and byte count stored here;
    // check_idle_timeout follows because act_on_state starts or clears the clock.
    tcpstatus(c, connections.connection_state, connections.bytes_waiting, cx_value,
              connections.peer_address, connections.peer_port);
    serve_pending_poll();
    act_on_state(c);
    serve_pending_poll();
    check_idle_timeout(c);
    serve_pending_poll();

    // The last listener, LISTENER_COUNT - 1, is followed by 0, so each gets its turn.
    connections.current_connection = static_cast<int16_t>((c + 1) % LISTENER_COUNT);
}
