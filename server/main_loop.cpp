// The server's main program: start-up in its fixed order, the connection loop that polls one
// listener per pass, the idle time-out, and the termination handler.

#include "server/main_loop.h"

#include <algorithm>

#include "driverapi/driver_interface.h"
#include "netclient/address_text.h"
#include "netclient/datagram_operations.h"
#include "netclient/driver_discovery.h"
#include "netclient/tcp_sessions.h"
#include "pc/bios.h"
#include "pc/console.h"
#include "pc/dos_files.h"
#include "pc/interrupts.h"
#include "pc/keyboard.h"
#include "pc/memory.h"
#include "pc/program.h"
#include "server/configuration.h"
#include "server/request_routing.h"
#include "server/status_screen.h"

using driverapi::TcpState;

int16_t update_connection = 0;
int16_t current_connection = 0;
std::array<ListenerState, LISTENER_COUNT> listener_states{};
uint8_t connection_state = 0;
uint16_t bytes_waiting = 0;
IpAddress peer_address{};
uint16_t peer_port = 0;

std::string request_text;
uint16_t last_tcp_error = 0;
std::string local_address_text;
std::string netmask_text;
std::string gateway_text;
std::string name_server_text;

namespace {

constexpr uint8_t BIOS_WAIT_FUNCTION = 0x86;
constexpr uint32_t MICROSECONDS_PER_UNIT = 10;

// Where a fatal end leaves DOS's exit code; ESC ends with 0.
constexpr int EXIT_FATAL = 1;

bool is_state(TcpState state) {
    return connection_state == static_cast<uint8_t>(state);
}

// Listens again on a connection number; a refusal ends the program.
void relisten(int16_t connection) {
    uint16_t local_port = HTTP_PORT;
    const uint16_t result = tcplisten(connection, local_port, LISTEN_WAIT_LIMIT);
    if (result != 0) {
        tcp_error_exit(result);
    }
}

std::string address_text_at(size_t offset) {
    return ip_to_text(IpAddress(
        pc::read32(netclient::information_block_address + static_cast<uint16_t>(offset))));
}

// Seconds since a stored reading; a reading below it means midnight has passed.
float seconds_since(float since) {
    float now = server_clock();
    if (now < since) {
        now += SECONDS_PER_DAY;
    }
    return now - since;
}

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
    const auto key = pc::poll_key();
    if (key == pc::KEY_ESC) {
        pc::exit_program(0);
    }
}

void act_on_state(int16_t c) {
    ListenerState& listener = listener_states[static_cast<size_t>(c)];
    if (is_state(TcpState::Listening)) {
        return;
    }
    if (is_state(TcpState::Ended)) {
        listener.idle_since = TIMESTAMP_UNSET;
        show_status();
        listener.seen_established = 0;
        tcpclose(c);
        log_connection_closed(c);
        relisten(c);
        return;
    }
    if (is_state(TcpState::Established)) {
        if (listener.seen_established == 0) {
            listener.seen_established = 1;
            show_status();
        }
        if (bytes_waiting != 0) {
            request_text.assign(RECEIVE_SIZE, ' ');
            tcpreceive(c, RECEIVE_SIZE, request_text);
            serve_pending_poll();
            handle_request();
            serve_pending_poll();
            show_status();
        } else {
            start_idle_clock(listener);
        }
        return;
    }
    start_idle_clock(listener);
}

void check_idle_timeout(int16_t c) {
    ListenerState& listener = listener_states[static_cast<size_t>(c)];
    if (listener.idle_since == TIMESTAMP_UNSET) {
        return;
    }
    if (seconds_since(listener.idle_since) < IDLE_TIMEOUT) {
        return;
    }
    if (listener.seen_established == 1) {
        show_status();
    }
    tcpclose(c);
    log_connection_closed(c);
    relisten(c);
    listener.idle_since = TIMESTAMP_UNSET;
    listener.seen_established = 0;
}

}  // namespace

float server_clock() {
    return static_cast<float>(pc::bios_tick_count() * SECONDS_PER_TICK);
}

void close_all_connections() {
    for (int16_t number = 0; number < CONNECTION_COUNT; ++number) {
        tcpclose(number);
        log_connection_closed(number);
        const auto handle = static_cast<uint16_t>(number);
        udpclose(handle);
        ipclose(handle);
    }
    current_connection = 0;
}

void open_listeners() {
    for (int16_t number = 0; number < LISTENER_COUNT; ++number) {
        relisten(number);
        listener_states[static_cast<size_t>(number)] = ListenerState{};
    }
    current_connection = 0;
}

void short_wait(uint32_t units) {
    const uint64_t wanted_us = uint64_t{units} * MICROSECONDS_PER_UNIT;
    const auto microseconds = static_cast<uint32_t>(std::min<uint64_t>(wanted_us, UINT32_MAX));
    serve_pending_poll();
    driverapi::Registers regs;
    regs.set_ah(BIOS_WAIT_FUNCTION);
    regs.cx = static_cast<uint16_t>(microseconds >> 16);
    regs.dx = static_cast<uint16_t>(microseconds & 0xFFFF);
    pc::int86(pc::BIOS_WAIT_VECTOR, regs);
    serve_pending_poll();
}

void tcp_error_exit(uint16_t code) {
    last_tcp_error = code;
    pc::console::write_line(std::string(TCP_ERROR_PREFIX) + std::string(tcp_error_name(code)));
    pc::exit_program(EXIT_FATAL);
}

void shutdown_handler() {
    close_all_connections();
    release_timer_hook();
    pc::console::set_colors(7, 0);
    pc::console::write_line();
    pc::console::write_line(TERMINATED_MESSAGE);
    pc::dos::close_all_files();
    log_file.reset();
}

void zarvo_main() {
    update_connection = 0;
    read_configuration();
    if (find_driver() != 0) {
        if (pc::console::where_x() != 1) {
            pc::console::write_line();
        }
        pc::console::write_line(DRIVER_MISSING_MESSAGE);
        pc::exit_program(EXIT_FATAL);
    }
    local_address_text = address_text_at(driverapi::driver_info::LOCAL_ADDRESS);
    netmask_text = address_text_at(driverapi::driver_info::NETMASK);
    gateway_text = address_text_at(driverapi::driver_info::GATEWAY);
    name_server_text = address_text_at(driverapi::driver_info::NAME_SERVER);

    pc::set_exit_procedure(shutdown_handler);
    close_all_connections();

    draw_screen_frame();
    status_row = 4;
    status_column = 1;
    show_status();

    open_listeners();
    // The dynamic-DNS clocks (keep-alive and update cycle) start here once that client exists.
    for (;;) {
        loop_pass();
    }
}

void loop_pass() {
    // Steps 1 and 2, the dynamic-DNS keep-alive and update cycle, have no work to call yet.
    serve_pending_poll();
    read_keyboard();
    serve_pending_poll();

    const int16_t c = current_connection;

    uint16_t cx_value = 0;
    tcpstatus(c, connection_state, bytes_waiting, cx_value, peer_address, peer_port);
    serve_pending_poll();
    act_on_state(c);
    serve_pending_poll();
    check_idle_timeout(c);
    serve_pending_poll();

    current_connection = static_cast<int16_t>((c + 1) % LISTENER_COUNT);
}

void reset_main_loop() {
    update_connection = 0;
    current_connection = 0;
    listener_states.fill(ListenerState{});
    connection_state = 0;
    bytes_waiting = 0;
    peer_address = IpAddress{};
    peer_port = 0;
    request_text.clear();
    last_tcp_error = 0;
    local_address_text.clear();
    netmask_text.clear();
    gateway_text.clear();
    name_server_text.clear();
}
