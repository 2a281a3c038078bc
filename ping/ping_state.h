#pragma once
// Everything ping keeps for its run, in one record whose members start at their values at
// program start: the program's state, the driver access, the resolver's query identifier, the
// command line and the clock's readings. A fresh record is the state of a new run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driverapi/driver_interface.h"
#include "ping/driver_access.h"
#include "ping/name_resolution.h"

namespace ping {

constexpr size_t ICMP_HEADER_SIZE = 8;
constexpr uint16_t ECHO_DATA_MAX = 1024;
constexpr uint16_t ECHO_DATA_SIZE = 20;
constexpr size_t REPLY_BUFFER_SIZE = 512;
constexpr double STARTING_PERIOD_MS = 1000.0;

struct PingState {
    // The program: the host, where the requests go and how often.
    std::string host_text;
    IpAddress destination;
    Port port;
    DriverSession icmp_session;
    uint16_t next_sequence = 1;
    uint16_t expected_sequence = 1;
    uint16_t data_size = ECHO_DATA_SIZE;
    uint32_t send_time = 0;
    uint32_t deadline = 0;
    double period = STARTING_PERIOD_MS;
    uint16_t shown_period = static_cast<uint16_t>(STARTING_PERIOD_MS);
    uint8_t last_key = ' ';
    // The request, with room for a zero byte after odd data.
    std::array<uint8_t, ICMP_HEADER_SIZE + ECHO_DATA_MAX + 1> echo_message{};
    std::array<uint8_t, REPLY_BUFFER_SIZE> reply_buffer{};
    // True while the echo loop runs: a break then still ends the reply line and closes the
    // session.
    bool echo_loop_running = false;

    // The driver's interrupt: the built-in default until locate_driver accepts a vector.
    uint8_t interrupt_number = driverapi::DEFAULT_DRIVER_VECTOR;
    // The information block every reader uses: the built-in one until the driver is located,
    // then the driver's own.
    FarPtr current_driver_info{};
    // The register set of every driver call.
    Registers driver_registers{};

    // The identifier of the query built last. Each query takes a fresh random one, so that a
    // reply cannot be forged without seeing the query.
    uint16_t dns_query_id = 0;

    // The program's command-line parameters, as DOS hands them to it.
    std::vector<std::string> command_line;

    // The clock: the BIOS count at the reading before, and the midnights seen since the first.
    uint32_t last_bios_reading = 0;
    uint32_t days_passed = 0;
};

extern PingState state;

}  // namespace ping
