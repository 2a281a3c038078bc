/*
 * Works out where each slot's record lies in the driver's resident memory and fills it in the byte
 * layout programs read. A slot number picks the address, the write methods store the fields at
 * their named offsets, and the far pointer they return is what the caller hands on. Nothing is
 * read back from the PC's memory here.
 */
#include "netkern/resident_memory.h"

#include <cassert>

namespace netkern {

namespace {

// Ports in the records are stored as the network sends them: high byte first.
void write_port(FarPtr at, uint16_t port) {
    // Port 8080 is 0x1F90 and is stored as 1F, then 90.
    pc::write8(at, static_cast<uint8_t>(port >> 8));
    pc::write8(at + 1, static_cast<uint8_t>(port & 0xFF));
}

}  // namespace

void InfoBlockView::set_domain_list(std::string_view text) {
    assert(text.size() <= driverapi::driver_info::DOMAIN_LIST_MAX);
    FarPtr list = at_ + field(driverapi::driver_info::DOMAIN_LIST);
    // The length has this one byte to live in, hence the limit asserted above.
    pc::write8(list, static_cast<uint8_t>(text.size()));
    pc::write_text(list + 1, text);
}

ResidentMemory::ResidentMemory() : block_(resident_layout::SIZE) {}

FarPtr ResidentMemory::session_record(size_t slot) const {
    assert(slot < MAX_SESSIONS);
    return at(resident_layout::SESSION_RECORDS + slot * driverapi::session_record::SIZE);
}

FarPtr ResidentMemory::status_block(size_t slot) const {
    assert(slot < MAX_SESSIONS);
    // With the stride of 16, slot 3 starts 48 bytes past STATUS_BLOCKS.
    return at(resident_layout::STATUS_BLOCKS + slot * resident_layout::STATUS_BLOCK_STRIDE);
}

// A slot has one fixed address, so each write replaces what earlier returned pointers to that slot
// show.
FarPtr ResidentMemory::write_session_record(size_t slot, const SessionRecord& record) {
    using namespace session_fields;
    FarPtr at = session_record(slot);
    pc::write16(at + HANDLE, record.handle);
    write_port(at + LOCAL_PORT, record.local_port);
    pc::write8(at + STATE, static_cast<uint8_t>(record.state));
    pc::write32(at + PEER_ADDRESS, record.peer_address.value());
    write_port(at + PEER_PORT, record.peer_port);
    pc::write16(at + BYTES_WAITING, record.bytes_waiting);
    return at;
}

FarPtr ResidentMemory::write_status_block(size_t slot, const DatagramStatusBlock& block) {
    using namespace datagram_status_fields;
    FarPtr at = status_block(slot);
    pc::write32(at + SOURCE_ADDRESS, block.source_address.value());
    pc::write32(at + REMOTE_ADDRESS, block.remote_address.value());
    write_port(at + SOURCE_PORT, block.source_port);
    return at;
}

}  // namespace netkern
