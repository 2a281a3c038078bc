#pragma once
// The ping program: its start-up, the echo loop that sends one request per period and shows
// every ICMP message of its session, and the period that "+" and "-" change until ESC.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "driverapi/ip_address.h"
#include "ping/driver_access.h"
#include "ping/name_resolution.h"
#include "ping/ping_state.h"

namespace ping {

constexpr std::string_view BANNER = "PING - ICMP echo utility";
constexpr std::string_view USAGE = "Usage: ping <host>";
constexpr std::string_view TRYING = "Trying ";
constexpr std::string_view TRANSMIT_ERROR = "ICMP - transmit error";
constexpr std::string_view ICMP_SESSION_REFUSED = "Error - the ICMP session could not be opened";

constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
constexpr uint8_t ECHO_FILL_BYTE = 0x55;
constexpr double REPLY_WAIT_S = 1.0;

constexpr double PERIOD_LONGEST_MS = 5000.0;  // "+" stops at the first period at or above it
constexpr double PERIOD_SHORTEST_MS = 2.0;    // "-" stops at the first period at or below it
constexpr uint8_t KEY_LONGER = '+';
constexpr uint8_t KEY_SHORTER = '-';
constexpr uint32_t BEEP_HZ = 1000;
constexpr uint32_t BEEP_MS = 5;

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
