#pragma once
// The ping program: its start-up, the echo loop that sends one request per period and shows
// every ICMP message of its session, and the period that "+" and "-" change until ESC.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driverapi/driver_interface.h"
#include "driverapi/ip_address.h"
#include "ping/driver_access.h"
#include "ping/name_resolution.h"

namespace ping {

constexpr std::string_view BANNER = "PING - ICMP echo utility";
constexpr std::string_view USAGE = "Usage: ping <host>";
constexpr std::string_view TRYING = "Trying ";
constexpr std::string_view TRANSMIT_ERROR = "ICMP - transmit error";
constexpr std::string_view ICMP_SESSION_REFUSED = "Error - the ICMP session could not be opened";

constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
constexpr size_t ICMP_HEADER_SIZE = 8;
constexpr uint8_t ECHO_FILL_BYTE = 0x55;
constexpr uint16_t ECHO_DATA_MAX = 1024;
constexpr uint16_t ECHO_DATA_SIZE = 20;
constexpr size_t REPLY_BUFFER_SIZE = 512;
constexpr double REPLY_WAIT_S = 1.0;

constexpr double STARTING_PERIOD_MS = 1000.0;
constexpr double PERIOD_LONGEST_MS = 5000.0;  // "+" stops at the first period at or above it
constexpr double PERIOD_SHORTEST_MS = 2.0;    // "-" stops at the first period at or below it
constexpr uint8_t KEY_LONGER = '+';
constexpr uint8_t KEY_SHORTER = '-';
constexpr uint32_t BEEP_HZ = 1000;
constexpr uint32_t BEEP_MS = 5;

// Everything ping keeps for its run, its members at their values at program start: the
// program's state, the driver access, the resolver's query identifier, the command line and the
// clock's readings. A fresh record is the state of a new run.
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

// The program's entry, with its command-line parameters.
void ping_main(std::span<const std::string> parameters);

// Builds the echo request in echo_message (the data capped at 1024 bytes, a zero byte after odd
// data inside the checksum) and sends it on the ICMP session; a refused send prints
// TRANSMIT_ERROR.
void send_echo_request(uint16_t sequence, uint16_t stamp, uint16_t size);
// The reply line for an echo reply (ending in a carriage return, after a newline when its
// sequence is not the expected one), the ICMP line for any other message.
void show_icmp_message(std::span<const uint8_t> message, IpAddress destination_address,
                       IpAddress local_address);
// What "+" and "-" do to the period; other keys do nothing.
void change_period(uint8_t key);

// A fresh PingState (tests).
void reset_ping_state();

}  // namespace ping
