#pragma once
// TCP sessions named by connection numbers 0..7, each slot keeping the driver's handle and the
// wait limit of its last open.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "driverapi/ip_address.h"

constexpr int16_t CONNECTION_COUNT = 8;
// A close adds this to a wait limit below it. The driver's TCP wait limits are seconds.
constexpr int16_t CLOSE_WAIT_MINIMUM_S = 19;

namespace netclient {
struct SessionSlot {
    uint16_t handle = 0;
    int16_t wait_limit_s = 0;
};
extern std::array<SessionSlot, CONNECTION_COUNT> session_slots;
}  // namespace netclient

// Byte strings (code page 437 text, or data) are std::string. Each operation returns a
// driverapi::ErrorCode value.
uint16_t tcpopen(int16_t connection, uint16_t& local_port, driverapi::IpAddress remote_address,
                 uint16_t remote_port, int16_t wait_limit_s);
uint16_t tcplisten(int16_t connection, uint16_t& local_port, int16_t wait_limit_s);
uint16_t tcpclose(int16_t connection);
uint16_t tcpsend(int16_t connection, std::string_view data);
// The buffer is cut to the bytes received.
uint16_t tcpreceive(int16_t connection, uint16_t maximum_count, std::string& buffer);
uint16_t tcpstatus(int16_t connection, uint8_t& state, uint16_t& bytes_waiting, uint16_t& cx_value,
                   driverapi::IpAddress& peer_address, uint16_t& peer_port);
// The two forms no caller of the server uses.
uint16_t tcpsendpush(int16_t connection, std::string_view data);
uint16_t tcpreceiveall(int16_t connection, std::string& buffer);

void reset_session_slots();  // tests
