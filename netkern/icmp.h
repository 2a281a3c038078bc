#pragma once
// ICMP as the raw IP sessions need it: the Internet checksum, the echoes a session has sent,
// and which received messages belong to a session.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "driverapi/ip_address.h"

namespace netkern {

using driverapi::IpAddress;

namespace icmp {
constexpr uint8_t ECHO_REPLY = 0;
constexpr uint8_t DESTINATION_UNREACHABLE = 3;
constexpr uint8_t SOURCE_QUENCH = 4;
constexpr uint8_t REDIRECT = 5;
constexpr uint8_t ECHO_REQUEST = 8;
constexpr uint8_t TIME_EXCEEDED = 11;
constexpr uint8_t PARAMETER_PROBLEM = 12;
constexpr size_t HEADER_SIZE = 8;  // type, code, checksum, identifier, sequence
constexpr size_t CHECKSUM_OFFSET = 2;
constexpr size_t IDENTIFIER_OFFSET = 4;
constexpr size_t SEQUENCE_OFFSET = 6;
constexpr size_t IP_HEADER_MIN = 20;
constexpr uint8_t IP_PROTOCOL = 1;

// An error message carries the header of the datagram it is about.
bool is_error(uint8_t type);
}  // namespace icmp

// A message's bytes and network-order words, read and written at an offset.
inline uint8_t byte_at(std::span<const std::byte> bytes, size_t offset) {
    return std::to_integer<uint8_t>(bytes[offset]);
}
inline uint16_t word_at(std::span<const std::byte> bytes, size_t offset) {
    return static_cast<uint16_t>((byte_at(bytes, offset) << 8) | byte_at(bytes, offset + 1));
}
inline void put_word(std::span<std::byte> bytes, size_t offset, uint16_t value) {
    bytes[offset] = std::byte(value >> 8);
    bytes[offset + 1] = std::byte(value & 0xFF);
}

// The Internet checksum (one's complement of the one's complement sum of 16-bit words).
uint16_t internet_checksum(std::span<const std::byte> bytes);
// Stores a fresh checksum at offset 2 of an ICMP message.
void refresh_icmp_checksum(std::span<std::byte> message);

// The identifier and sequence of an echo, as the program wrote them (network order words).
struct EchoKey {
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    friend bool operator==(EchoKey, EchoKey) = default;
};

// Reads an echo's identifier and sequence (empty when the message is too short).
std::optional<EchoKey> echo_key(std::span<const std::byte> message);

// The echo requests a session sent lately: its own requests, and its replies, are recognised
// by them; the unprivileged socket's rewritten identifier is put back from them.
class SentEchoes {
  public:
    void remember(EchoKey key);
    bool contains(EchoKey key) const;
    // The identifier most lately sent with this sequence.
    std::optional<uint16_t> identifier_for(uint16_t sequence) const;

  private:
    static constexpr size_t CAPACITY = 1024;
    std::array<EchoKey, CAPACITY> keys_{};
    size_t count_ = 0;
    size_t next_ = 0;
};

// A packet from a raw ICMP socket (IP header first). Returns the ICMP message without the IP
// header when it belongs to the session: from its remote address (never its own echo request),
// or an error about a datagram it sent there.
std::optional<std::vector<std::byte>> session_message_from_raw(std::span<const std::byte> packet,
                                                               IpAddress remote,
                                                               const SentEchoes& sent);

// An unprivileged socket's echo reply, or the start of an echo an error quotes, with the
// identifier the program wrote restored and the checksum adjusted to it.
void restore_echo_identifier(std::span<std::byte> message, const SentEchoes& sent);

// An ICMP error message as a raw socket would have delivered it, built from what the host's
// error queue reports: the original message the session sent, and the error's type and code.
std::vector<std::byte> rebuild_error_message(uint8_t type, uint8_t code, uint32_t info,
                                             IpAddress local, IpAddress remote,
                                             std::span<const std::byte> original);

}  // namespace netkern
