#pragma once
// The driver's resident memory in the PC: its information block, its critical flag, one TCP
// session record and one datagram status block per session slot. Typed views with named
// offsets; every far pointer the driver hands out points in here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driverapi/driver_interface.h"
#include "driverapi/ip_address.h"
#include "pc/memory.h"

namespace netkern {

using driverapi::FarPtr;
using driverapi::IpAddress;

// Sessions the driver keeps open at once (TCP, UDP and raw IP together).
constexpr size_t MAX_SESSIONS = 64;

namespace resident_layout {
constexpr size_t INFO_BLOCK = 0;
constexpr size_t CRITICAL_FLAG = INFO_BLOCK + driverapi::driver_info::SIZE;
constexpr size_t SESSION_RECORDS = 304;  // paragraph aligned after the flag
constexpr size_t STATUS_BLOCKS = SESSION_RECORDS + MAX_SESSIONS * driverapi::session_record::SIZE;
constexpr size_t STATUS_BLOCK_STRIDE = 16;
constexpr size_t SIZE = STATUS_BLOCKS + MAX_SESSIONS * STATUS_BLOCK_STRIDE;
static_assert(CRITICAL_FLAG < SESSION_RECORDS && SESSION_RECORDS % 16 == 0);
static_assert(driverapi::DATAGRAM_STATUS_SIZE <= STATUS_BLOCK_STRIDE);
}  // namespace resident_layout

// Values of the information block's fixed fields.
namespace info_values {
// The words kept for the driver: this driver uses none of them.
constexpr std::array<uint16_t, driverapi::driver_info::RESERVED_WORD_COUNT> RESERVED_WORDS = {
    1068, 1048, 60};
constexpr uint16_t MSS = 1460;
constexpr uint16_t RWIN = 4096;
constexpr uint16_t FLAGS = 0;
}  // namespace info_values

// The information block.
class InfoBlockView {
  public:
    explicit InfoBlockView(FarPtr at) : at_(at) {}
    void set_address(size_t offset, IpAddress address) {
        pc::write32(at_ + field(offset), address.value());
    }
    void set_word(size_t offset, uint16_t value) { pc::write16(at_ + field(offset), value); }
    // Length byte and text; the caller keeps it within DOMAIN_LIST_MAX.
    void set_domain_list(std::string_view text);

  private:
    static uint16_t field(size_t offset) { return static_cast<uint16_t>(offset); }
    FarPtr at_;
};

// A TCP session record. Beyond the two fields programs read (peer address at +6, peer port at
// +10), it holds the handle, the local port, the state and the bytes waiting.
namespace session_fields {
constexpr size_t HANDLE = 0;      // 16-bit
constexpr size_t LOCAL_PORT = 2;  // 16-bit, high byte first
constexpr size_t STATE = 4;       // 8-bit TcpState
constexpr size_t PEER_ADDRESS = driverapi::session_record::PEER_ADDRESS;
constexpr size_t PEER_PORT = driverapi::session_record::PEER_PORT;  // high byte first
constexpr size_t BYTES_WAITING = 12;                                // 16-bit
static_assert(PEER_ADDRESS == 6 && PEER_PORT == 10);
static_assert(BYTES_WAITING + 2 <= driverapi::session_record::SIZE);
}  // namespace session_fields

struct SessionRecord {
    uint16_t handle = 0;
    uint16_t local_port = 0;
    driverapi::TcpState state = driverapi::TcpState::Listening;
    IpAddress peer_address;
    uint16_t peer_port = 0;
    uint16_t bytes_waiting = 0;
};

// The block of a UDP or raw IP status call.
namespace datagram_status_fields {
constexpr size_t SOURCE_ADDRESS = 0;  // 32-bit: sender of the datagram waiting, 0 for none
constexpr size_t REMOTE_ADDRESS = 4;  // 32-bit: the session's remote address
constexpr size_t SOURCE_PORT = 8;     // 16-bit, high byte first: sender's port (0 for raw IP)
static_assert(SOURCE_PORT + 2 == driverapi::DATAGRAM_STATUS_SIZE);
}  // namespace datagram_status_fields

struct DatagramStatusBlock {
    IpAddress source_address;
    IpAddress remote_address;
    uint16_t source_port = 0;
};

// The driver's resident memory: a DOS memory block held for the driver's life.
class ResidentMemory {
  public:
    ResidentMemory();

    FarPtr info_block() const { return at(resident_layout::INFO_BLOCK); }
    FarPtr critical_flag() const { return at(resident_layout::CRITICAL_FLAG); }
    FarPtr session_record(size_t slot) const;
    FarPtr status_block(size_t slot) const;

    InfoBlockView info() const { return InfoBlockView(info_block()); }
    void set_critical(bool inside) { pc::write8(critical_flag(), inside ? 1 : 0); }
    FarPtr write_session_record(size_t slot, const SessionRecord& record);
    FarPtr write_status_block(size_t slot, const DatagramStatusBlock& block);

  private:
    FarPtr at(size_t offset) const { return block_.address() + static_cast<uint16_t>(offset); }
    pc::MemoryBlock block_;
};

}  // namespace netkern
