// Which ICMP messages belong to a raw IP session, and the checksum they carry.

#include "netkern/icmp.h"

#include <gtest/gtest.h>

#include <vector>

namespace netkern_test {
namespace {

using driverapi::IpAddress;
using netkern::EchoKey;
using netkern::SentEchoes;

// Builds ICMP messages and IPv4 packets byte by byte, then hands them to the session filter, the
// identifier restorer and the error rebuilder. A packet is made in layers: an echo is wrapped in
// an IP header, and an error can quote that whole packet and be wrapped again. The tests record
// sent echoes in a SentEchoes first, because matching and restoring both look the message up
// there.
const IpAddress REMOTE = IpAddress::from_octets(10, 0, 0, 7);
const IpAddress OTHER = IpAddress::from_octets(10, 0, 0, 8);
const IpAddress ROUTER = IpAddress::from_octets(10, 0, 0, 1);
const IpAddress US = IpAddress::from_octets(10, 0, 0, 2);

std::vector<std::byte> echo(uint8_t type, uint16_t identifier, uint16_t sequence) {
    // The 0x55 filler also lands in checksum bytes 2 and 3, so a right result needs the refresh at
    // the end to disregard what stood there. The last four bytes stay as payload.
    std::vector<std::byte> message(12, std::byte{0x55});
    message[0] = std::byte{type};
    message[1] = std::byte{0};
    message[4] = std::byte(identifier >> 8);
    message[5] = std::byte(identifier & 0xFF);
    message[6] = std::byte(sequence >> 8);
    message[7] = std::byte(sequence & 0xFF);
    netkern::refresh_icmp_checksum(message);
    return message;
}

// An IPv4 packet carrying an ICMP message, as a raw socket delivers it.
std::vector<std::byte> packet(IpAddress source, IpAddress destination,
                              const std::vector<std::byte>& message) {
    std::vector<std::byte> bytes;
    bytes.reserve(20 + message.size());
    bytes.resize(20);
    // Version 4 with a header of 5 words, 5 x 4 = 20 bytes, which is where the message starts.
    // Byte 9 is the protocol, 1 for ICMP. Length and header checksum stay zero.
    bytes[0] = std::byte{0x45};
    bytes[9] = std::byte{1};
    for (int i = 0; i < 4; ++i) {
        bytes[12 + i] = std::byte{source.octet(i)};
        bytes[16 + i] = std::byte{destination.octet(i)};
    }
    bytes.insert(bytes.end(), message.begin(), message.end());
    return bytes;
}

// The quote starts at byte 8, after the ICMP header, and holds the full packet: a 12-byte echo
// gives 8 + 20 + 12 = 40 bytes.
std::vector<std::byte> error_about(uint8_t type, const std::vector<std::byte>& original_packet) {
    std::vector<std::byte> message;
    message.reserve(8 + original_packet.size());
    message.resize(8);
    message[0] = std::byte{type};
    message.insert(message.end(), original_packet.begin(), original_packet.end());
    netkern::refresh_icmp_checksum(message);
    return message;
}

TEST(IcmpTest, ChecksumOfAMessageWithItsChecksumIsZero) {
    auto message = echo(8, 0x1234, 7);
    EXPECT_EQ(netkern::internet_checksum(message), 0);
    std::vector<std::byte> odd{std::byte{0x01}, std::byte{0x02}, std::byte{0x03}};
    // An odd last byte counts as the high half of a word padded with zero: 0x0102 + 0x0300 =
    // 0x0402, whose complement is 0xFBFD.
    EXPECT_EQ(netkern::internet_checksum(odd), static_cast<uint16_t>(~(0x0102 + 0x0300)));
}

TEST(IcmpTest, RawSocketMessagesBelongToTheSessionOnlyWhenTheyAreAboutIt) {
    SentEchoes sent;
    sent.remember({0x1234, 7});
    // Both errors come from the router, so their source cannot tell them apart. Only the
    // destination in the quoted header differs, and that decides whether the error is about this
    // session.
    auto ours = packet(US, REMOTE, echo(8, 0x1234, 7));
    auto theirs = packet(US, OTHER, echo(8, 0x1234, 7));
    struct Case {
        const char* what;
        std::vector<std::byte> packet;
        bool belongs;
    } cases[] = {
        {"reply from the remote", packet(REMOTE, US, echo(0, 0x1234, 7)), true},
        {"reply from another host", packet(OTHER, US, echo(0, 0x1234, 7)), false},
        {"reply to an echo never sent", packet(REMOTE, US, echo(0, 0x1234, 8)), false},
        {"our own request, seen on loopback", packet(REMOTE, REMOTE, echo(8, 0x1234, 7)), false},
        {"the remote's own request", packet(REMOTE, US, echo(8, 0x4444, 1)), true},
        {"error about our echo", packet(ROUTER, US, error_about(11, ours)), true},
        {"unreachable about our echo", packet(ROUTER, US, error_about(3, ours)), true},
        {"error about a datagram to another host", packet(ROUTER, US, error_about(11, theirs)),
         false},
        {"other type from the remote", packet(REMOTE, US, echo(14, 0, 0)), true},
        {"truncated", std::vector<std::byte>(24), false},
    };
    for (const Case& c : cases) {
        auto message = netkern::session_message_from_raw(c.packet, REMOTE, sent);
        EXPECT_EQ(message.has_value(), c.belongs) << c.what;
        if (message) {
            EXPECT_EQ(message->size(), c.packet.size() - 20) << c.what;  // no IP header
        }
    }
}

// The identifier 0x0099 matches neither sent echo, so the sequence must find the entry: 42 leads
// to 0xCAFE, not to the 0xBEEF stored under 41.
TEST(IcmpTest, RewrittenIdentifierIsRestoredWithAGoodChecksum) {
    SentEchoes sent;
    sent.remember({0xBEEF, 41});
    sent.remember({0xCAFE, 42});
    auto reply = echo(0, 0x0099, 42);  // the host's identifier
    netkern::restore_echo_identifier(reply, sent);
    EXPECT_EQ(netkern::echo_key(reply), (EchoKey{0xCAFE, 42}));
    EXPECT_EQ(netkern::internet_checksum(reply), 0);
}

TEST(IcmpTest, QuotedStartOfARewrittenEchoIsRestoredToThePrograms) {
    SentEchoes sent;
    sent.remember({0xCAFE, 42});
    auto written = echo(8, 0xCAFE, 42);
    // The host sent it with its own identifier and checksum; an error quotes 8 bytes of that.
    auto quoted = echo(8, 0x0099, 42);
    // The cut drops the payload that the checksum covers, so it cannot be summed afresh from these
    // 8 bytes. It has to be adjusted by the change of identifier: 0x0099 to 0xCAFE turns 0x4C92
    // into 0x822C.
    quoted.resize(8);
    netkern::restore_echo_identifier(quoted, sent);
    EXPECT_EQ(quoted, std::vector<std::byte>(written.begin(), written.begin() + 8));
}

TEST(IcmpTest, RebuiltErrorCarriesTheOriginalAfterAnIpHeader) {
    auto original = echo(8, 0x1234, 7);
    auto message = netkern::rebuild_error_message(3, 1, 0, US, REMOTE, original);
    // ICMP header, rebuilt IP header and the echo: 8 + 20 + 12 = 40. It is an ASSERT because the
    // lines below index into the message.
    ASSERT_EQ(message.size(), 8 + 20 + original.size());
    EXPECT_EQ(std::to_integer<int>(message[0]), 3);
    EXPECT_EQ(std::to_integer<int>(message[1]), 1);
    EXPECT_EQ(netkern::internet_checksum(message), 0);
    SentEchoes sent;
    sent.remember({0x1234, 7});
    // As a raw socket would have seen it from the router: it belongs to the session.
    EXPECT_TRUE(netkern::session_message_from_raw(packet(ROUTER, US, message), REMOTE, sent));
}

}  // namespace
}  // namespace netkern_test
