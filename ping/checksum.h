#pragma once
// The Internet checksum of RFC 1071, as the echo request carries it.

#include <cstdint>
#include <span>

namespace ping {

// The one's complement of the one's complement sum of the buffer's 16-bit words, each read
// least significant byte first, starting from `initial`. A last odd byte is left out: callers
// that checksum an odd number of bytes append a zero byte and pass the even length. Stored least
// significant byte first, the result is in network order in the message.
uint16_t internet_checksum(uint16_t initial, std::span<const uint8_t> buffer);

}  // namespace ping
