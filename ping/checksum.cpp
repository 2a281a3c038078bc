#include "ping/checksum.h"

namespace ping {

uint16_t internet_checksum(uint16_t initial, std::span<const uint8_t> buffer) {
    uint32_t sum = initial;
    uint32_t carry = 0;
    for (size_t at = 0; at + 1 < buffer.size(); at += 2) {
        const uint32_t word = buffer[at] | (uint32_t{buffer[at + 1]} << 8);
        sum += word + carry;
        carry = sum >> 16;
        sum &= 0xFFFF;
    }
    // The end-around carry; it cannot carry again (a sum that carried is at most 0xFFFE).
    sum += carry;
    return static_cast<uint16_t>(~sum);
}

}  // namespace ping
