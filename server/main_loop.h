#pragma once
// The server's main program: start-up, the connection loop, idle time-outs and termination.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "driverapi/ip_address.h"

using driverapi::IpAddress;

constexpr int16_t LISTENER_COUNT = 4;
constexpr uint16_t HTTP_PORT = 80;
constexpr int16_t LISTEN_WAIT_LIMIT = 20;
constexpr float IDLE_TIMEOUT = 15;
constexpr float SECONDS_PER_DAY = 86400;
constexpr float TIMESTAMP_UNSET = 86800;
constexpr uint16_t RECEIVE_SIZE = 1460;
constexpr double SECONDS_PER_TICK = 0.0549254932;

constexpr std::string_view DRIVER_MISSING_MESSAGE = "NETKERN not loaded";
constexpr std::string_view TCP_ERROR_PREFIX = "TCP_ERROR: ";
constexpr std::string_view TERMINATED_MESSAGE = "ZARVO WEB SERVER terminated";

struct ListenerState {
    float idle_since = TIMESTAMP_UNSET;
    int16_t seen_established = 0;
};

extern int16_t update_connection;
extern int16_t current_connection;
extern std::array<ListenerState, LISTENER_COUNT> listener_states;
// The status of the polled connection, refreshed by tcpstatus on every pass.
extern uint8_t connection_state;
extern uint16_t bytes_waiting;
extern IpAddress peer_address;
extern uint16_t peer_port;

extern std::string request_text;
extern uint16_t last_tcp_error;
extern std::string local_address_text;
extern std::string netmask_text;
extern std::string gateway_text;
extern std::string name_server_text;

// Seconds since midnight from the BIOS tick count (55 ms steps).
float server_clock();
void close_all_connections();
void open_listeners();
// Waits units x 10 microseconds through the BIOS wait service.
void short_wait(uint32_t units);
[[noreturn]] void tcp_error_exit(uint16_t code);
void shutdown_handler();

// Start-up and the loop; returns only through the exit path.
void zarvo_main();
// One pass of the loop (tests drive it pass by pass).
void loop_pass();
void reset_main_loop();  // tests
