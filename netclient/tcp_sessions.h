#pragma once
// TCP sessions named by connection numbers 0..7, each slot keeping the driver's handle and the
// wait limit of its last open.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "driverapi/ip_address.h"

using driverapi::IpAddress;

constexpr int16_t CONNECTION_COUNT = 8;
constexpr size_t MAX_SEND_SIZE = 4096;
constexpr uint16_t TCP_BUFFER_SIZE_ERROR = 10;
constexpr uint16_t TCP_BAD_CONNECTION_NUMBER = 12;
constexpr int16_t CLOSE_WAIT_MINIMUM = 19;

struct SessionSlot {
    uint16_t handle = 0;
    int16_t wait_limit = 0;
};
extern std::array<SessionSlot, CONNECTION_COUNT> session_slots;

// Byte strings (code page 437 text, or data) are std::string.
uint16_t tcpopen(int16_t connection, uint16_t& local_port, IpAddress remote_address,
                 uint16_t remote_port, int16_t wait_limit);
uint16_t tcplisten(int16_t connection, uint16_t& local_port, int16_t wait_limit);
uint16_t tcpclose(int16_t connection);
uint16_t tcpsend(int16_t connection, std::string_view data);
// The buffer is cut to the bytes received.
uint16_t tcpreceive(int16_t connection, uint16_t maximum_count, std::string& buffer);
uint16_t tcpstatus(int16_t connection, uint8_t& state, uint16_t& bytes_waiting, uint16_t& cx_value,
                   IpAddress& peer_address, uint16_t& peer_port);
// The two forms no caller of the server uses.
uint16_t tcpsendpush(int16_t connection, std::string_view data);
uint16_t tcpreceiveall(int16_t connection, std::string& buffer);

void reset_session_slots();  // tests
