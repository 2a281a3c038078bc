/*
 * Declares datagram calls that work on a handle: open yields it, the other calls take it, and
 * close ends its use. Each returns the driver's DL, 0 for success, and delivers everything else
 * through reference parameters.
 */
#pragma once
// UDP and raw IP operations on the driver's own handles.

#include <array>
#include <cstdint>
#include <string>

#include "driverapi/driver_interface.h"
#include "driverapi/ip_address.h"

namespace netclient {
using DatagramStatusBlock = std::array<uint8_t, driverapi::DATAGRAM_STATUS_SIZE>;
}  // namespace netclient

// local_port is both input and output: the port asked for goes in, and the driver's AX replaces it
// even if the open fails.
uint16_t udpopen(uint16_t& handle, uint16_t& local_port, driverapi::IpAddress remote_address,
                 uint16_t remote_port);
uint16_t udpclose(uint16_t handle);
// The buffer becomes driverapi::MAX_TRANSFER bytes (blanks where the driver put nothing); keep the
// first count.
uint16_t udpreceive(uint16_t handle, std::string& buffer, uint16_t& count, uint16_t& bp_word,
                    uint16_t& si_word);
uint16_t udpsend(uint16_t handle, std::string_view data, uint16_t& ax_value, uint16_t bp_word,
                 uint16_t si_word);
// Check the result before reading status_block, which is filled only when it is 0.
uint16_t udpstatus(uint16_t handle, uint16_t& count, uint16_t& cx_value,
                   netclient::DatagramStatusBlock& status_block);

uint16_t ipopen(uint16_t& handle, uint16_t protocol, driverapi::IpAddress remote_address);
uint16_t ipclose(uint16_t handle);
uint16_t ipreceive(uint16_t handle, std::string& buffer, uint16_t& count, uint16_t& bp_word,
                   uint16_t& si_word);
uint16_t ipsend(uint16_t handle, std::string_view data, uint16_t& ax_value, uint16_t bp_word,
                uint16_t si_word);
uint16_t ipstatus(uint16_t handle, uint16_t& count, uint16_t& cx_value,
                  netclient::DatagramStatusBlock& status_block);
