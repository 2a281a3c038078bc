#pragma once
// ping's only door to the resident TCP/IP driver: finding it among the software-interrupt
// vectors, the current information block, and one wrapper per driver function ping uses.
//
// Every call goes through one global register set: a wrapper sets only the registers of its
// function (AH the function, AL 0), and the others carry what the previous call left. Wrappers
// keep DL as the session's last error and return true exactly when it is 0; they print nothing
// and callers decide what to report.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "driverapi/far_pointer.h"
#include "driverapi/ip_address.h"
#include "driverapi/registers.h"

namespace ping {

using driverapi::FarPtr;
using driverapi::IpAddress;
using driverapi::Registers;

constexpr std::string_view TCP_NOT_LOADED = "Error - TCP not loaded";

// One open driver session, owned by the caller.
struct DriverSession {
    uint16_t handle = 0;
    uint8_t last_error = 0;
    uint32_t first_status = 0;   // the status block's first 4 bytes (kept, not read)
    uint32_t second_status = 0;  // its next 4 bytes (kept, not read)
    uint16_t pending_count = 0;
};

// Scans vectors 0x60 to 0x7F for the driver's signature at handler offset 3 and takes the first
// that answers the information call with AL 0. Without one it prints TCP_NOT_LOADED.
bool locate_driver();

// A time limit in seconds as the driver takes it: clock ticks, rounded (1 s gives 18).
uint16_t wait_ticks(double seconds);

void poll_driver();

bool udpopen(IpAddress address, uint16_t local_port, uint16_t remote_port, DriverSession& session);
void udpclose(DriverSession& session);
// Receives into the buffer (CX its size); count, extra1 and extra2 take AX, BP and SI.
bool udpreceive(std::span<uint8_t> buffer, double wait_s, uint16_t& count, uint16_t& extra1,
                uint16_t& extra2, DriverSession& session);
bool udpsend(std::span<const uint8_t> data, uint16_t extra1, uint16_t extra2,
             DriverSession& session);

bool ipopen(IpAddress address, uint8_t protocol, DriverSession& session);
void ipclose(DriverSession& session);
bool ipreceive(std::span<uint8_t> buffer, double wait_s, uint16_t& count, uint16_t& extra1,
               uint16_t& extra2, DriverSession& session);
bool ipsend(std::span<const uint8_t> data, uint16_t extra1, uint16_t extra2,
            DriverSession& session);
void ipstatus(DriverSession& session);
// Runs ipstatus and gives the pending count: above zero, a message waits.
uint16_t ip_pending(DriverSession& session);

// Fields of the current information block.
IpAddress info_address(size_t offset);
void set_info_address(size_t offset, IpAddress address);
uint16_t info_word(size_t offset);
void set_info_word(size_t offset, uint16_t value);
std::string info_domain_list();
// Stores the list with its length byte, cut to the room the block has.
void set_info_domain_list(std::string_view list);

}  // namespace ping
