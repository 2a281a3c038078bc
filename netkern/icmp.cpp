/*
 * Decides which ICMP packets belong to a session and repairs or builds messages so that the
 * session sees what a raw socket would have given it. The echoes recorded in SentEchoes link the
 * parts: the raw path matches requests, replies and quoted errors against them, and the
 * unprivileged path looks up the original identifier there. An echo therefore has to be remembered
 * before its answer is examined. Words are read and written in network order, and a message whose
 * bytes change gets its checksum brought up to date.
 */
#include "netkern/icmp.h"

#include <algorithm>

namespace netkern {

namespace {

IpAddress address_at(std::span<const std::byte> bytes, size_t offset) {
    return IpAddress::from_octets(byte_at(bytes, offset), byte_at(bytes, offset + 1),
                                  byte_at(bytes, offset + 2), byte_at(bytes, offset + 3));
}

// The header length of an IPv4 packet carrying ICMP, or 0 when it is not one.
size_t icmp_ip_header_size(std::span<const std::byte> packet) {
    if (packet.size() < icmp::IP_HEADER_MIN) {
        return 0;
    }
    // The low four bits count 32-bit words, so a first byte of 0x45 gives 5 * 4 = 20 bytes.
    size_t size = size_t{byte_at(packet, 0) & 0x0Fu} * 4;
    bool ipv4 = (byte_at(packet, 0) >> 4) == 4;
    // A length beyond the packet is refused here because callers cut the packet at the returned
    // size without checking again.
    if (!ipv4 || size < icmp::IP_HEADER_MIN || size > packet.size() ||
        byte_at(packet, 9) != icmp::IP_PROTOCOL) {
        return 0;
    }
    return size;
}

// One's complement addition of 16-bit words.
uint16_t ones_complement_add(uint16_t a, uint16_t b) {
    uint32_t sum = uint32_t{a} + b;
    // The carry out of the top is added back at the bottom: 0xFFFF + 0x0002 = 0x10001 becomes
    // 0x0002. One fold is enough, as the largest sum, 0x1FFFE, folds to 0xFFFF.
    return static_cast<uint16_t>((sum & 0xFFFF) + (sum >> 16));
}

// The checksum of a message after one of its words changed, from the checksum before.
uint16_t checksum_after_word_change(uint16_t checksum, uint16_t old_word, uint16_t new_word) {
    // Adding the complement of the old word takes it out of the sum. For a lone word 0x0001 the
    // checksum is 0xFFFE; changing the word to 0x0003 gives 0x0001 + 0xFFFE = 0xFFFF, then 0xFFFF
    // + 0x0003 folds to 0x0003, and the result is 0xFFFC.
    uint16_t sum =
        ones_complement_add(static_cast<uint16_t>(~checksum), static_cast<uint16_t>(~old_word));
    return static_cast<uint16_t>(~ones_complement_add(sum, new_word));
}

constexpr size_t IP_SOURCE_OFFSET = 12;
constexpr size_t IP_DESTINATION_OFFSET = 16;

}  // namespace

bool icmp::is_error(uint8_t type) {
    return type == DESTINATION_UNREACHABLE || type == SOURCE_QUENCH || type == REDIRECT ||
           type == TIME_EXCEEDED || type == PARAMETER_PROBLEM;
}

uint16_t internet_checksum(std::span<const std::byte> bytes) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        sum += word_at(bytes, i);
    }
    if (bytes.size() % 2 != 0) {
        // An odd last byte counts as the high half of a word padded with zero.
        sum += uint32_t{byte_at(bytes, bytes.size() - 1)} << 8;
    }
    // A fold can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 0x0001.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

void refresh_icmp_checksum(std::span<std::byte> message) {
    // The field has to be zero while the sum runs, or the old checksum would be counted in the new
    // one.
    put_word(message, icmp::CHECKSUM_OFFSET, 0);
    put_word(message, icmp::CHECKSUM_OFFSET, internet_checksum(message));
}

std::optional<EchoKey> echo_key(std::span<const std::byte> message) {
    if (message.size() < icmp::HEADER_SIZE) {
        return std::nullopt;
    }
    return EchoKey{word_at(message, icmp::IDENTIFIER_OFFSET),
                   word_at(message, icmp::SEQUENCE_OFFSET)};
}

void SentEchoes::remember(EchoKey key) {
    // The keys form a ring: once it is full, each new echo overwrites the oldest, and answers to
    // that one are no longer recognised.
    keys_[next_] = key;
    next_ = (next_ + 1) % CAPACITY;
    count_ = std::min(count_ + 1, CAPACITY);
}

bool SentEchoes::contains(EchoKey key) const {
    // The search stops at count_ because unused slots hold identifier 0 and sequence 0, which
    // would otherwise match an echo never sent.
    return std::find(keys_.begin(), keys_.begin() + count_, key) != keys_.begin() + count_;
}

std::optional<uint16_t> SentEchoes::identifier_for(uint16_t sequence) const {
    for (size_t back = 1; back <= count_; ++back) {
        // Walks from the newest key backwards, so a reused sequence finds its latest identifier.
        // CAPACITY is added first to keep the unsigned index from wrapping: next_ 0 and back 1
        // give slot 1023.
        const EchoKey& key = keys_[(next_ + CAPACITY - back) % CAPACITY];
        if (key.sequence == sequence) {
            return key.identifier;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::byte>> session_message_from_raw(std::span<const std::byte> packet,
                                                               IpAddress remote,
                                                               const SentEchoes& sent) {
    size_t header = icmp_ip_header_size(packet);
    // The eight bytes assured here are what lets the echo cases below dereference echo_key without
    // a check.
    if (header == 0 || packet.size() - header < icmp::HEADER_SIZE) {
        return std::nullopt;
    }
    IpAddress source = address_at(packet, IP_SOURCE_OFFSET);
    auto message = packet.subspan(header);
    uint8_t type = byte_at(message, 0);
    bool belongs = false;
    if (type == icmp::ECHO_REQUEST) {
        // A raw socket also sees what this host sends, on loopback our own requests.
        belongs = source == remote && !sent.contains(*echo_key(message));
    } else if (type == icmp::ECHO_REPLY) {
        // A raw socket also receives replies to other programs' echoes, so the address alone is
        // not enough.
        belongs = source == remote && sent.contains(*echo_key(message));
    } else if (icmp::is_error(type)) {
        auto about = message.subspan(icmp::HEADER_SIZE);
        size_t about_header = icmp_ip_header_size(about);
        // A router on the way may have sent the error, so the destination of the quoted datagram
        // is compared, not the packet's source.
        if (about_header != 0 && address_at(about, IP_DESTINATION_OFFSET) == remote) {
            auto original = about.subspan(about_header);
            auto key = echo_key(original);
            belongs = key && byte_at(original, 0) == icmp::ECHO_REQUEST && sent.contains(*key);
        }
    } else {
        belongs = source == remote;
    }
    if (!belongs) {
        return std::nullopt;
    }
    return std::vector<std::byte>(message.begin(), message.end());
}

void restore_echo_identifier(std::span<std::byte> message, const SentEchoes& sent) {
    auto key = echo_key(message);
    if (!key) {
        return;
    }
    // The lookup goes by sequence alone, since the identifier in the message is the one the host
    // put there. With no match the message stays as it is.
    if (auto identifier = sent.identifier_for(key->sequence)) {
        put_word(message, icmp::IDENTIFIER_OFFSET, *identifier);
        // Adjusted for the one word, not summed again: an error quotes only the start of the
        // echo, and the checksum it carries is the one over the whole echo.
        uint16_t checksum = word_at(message, icmp::CHECKSUM_OFFSET);
        put_word(message, icmp::CHECKSUM_OFFSET,
                 checksum_after_word_change(checksum, key->identifier, *identifier));
    }
}

std::vector<std::byte> rebuild_error_message(uint8_t type, uint8_t code, uint32_t info,
                                             IpAddress local, IpAddress remote,
                                             std::span<const std::byte> original) {
    // As much of the original as an error message carries on the wire.
    constexpr size_t MAX_QUOTED = 548;
    // With the 8-byte ICMP and 20-byte IP headers, the whole message comes to at most 576 bytes.
    original = original.first(std::min(original.size(), MAX_QUOTED));
    std::vector<std::byte> message(icmp::HEADER_SIZE + icmp::IP_HEADER_MIN + original.size());
    auto bytes = std::span(message);
    bytes[0] = std::byte{type};
    bytes[1] = std::byte{code};
    if (type == icmp::DESTINATION_UNREACHABLE) {
        put_word(bytes, icmp::SEQUENCE_OFFSET, static_cast<uint16_t>(info));  // next-hop MTU
    } else if (type == icmp::PARAMETER_PROBLEM) {
        bytes[icmp::IDENTIFIER_OFFSET] = std::byte(info & 0xFF);  // pointer
    }
    auto ip = bytes.subspan(icmp::HEADER_SIZE, icmp::IP_HEADER_MIN);
    constexpr uint8_t IPV4_MIN_HEADER = 0x45;
    constexpr uint8_t DEFAULT_TTL = 64;
    ip[0] = std::byte{IPV4_MIN_HEADER};
    put_word(ip, 2, static_cast<uint16_t>(icmp::IP_HEADER_MIN + original.size()));
    ip[8] = std::byte{DEFAULT_TTL};
    ip[9] = std::byte{icmp::IP_PROTOCOL};
    for (int i = 0; i < 4; ++i) {
        // The quoted header describes the datagram the session sent, so the local address is its
        // source.
        ip[IP_SOURCE_OFFSET + i] = std::byte{local.octet(i)};
        ip[IP_DESTINATION_OFFSET + i] = std::byte{remote.octet(i)};
    }
    // Needs the header fields filled in first; its own field is still zero from the vector's
    // initialisation.
    put_word(ip, 10, internet_checksum(ip));
    std::copy(original.begin(), original.end(),
              bytes.begin() + icmp::HEADER_SIZE + icmp::IP_HEADER_MIN);
    // Comes last because the ICMP checksum also covers the quoted header and data.
    refresh_icmp_checksum(bytes);
    return message;
}

}  // namespace netkern
