#pragma once
// Host names to addresses: one DNS query for an A record over UDP to the driver's name server.

#include <cstdint>
#include <string>
#include <string_view>

#include "driverapi/ip_address.h"

namespace netclient {

using driverapi::IpAddress;

constexpr uint16_t DNS_PORT = 53;
constexpr float DNS_REPLY_TIMEOUT_S = 15;
// Each wait for the reply lasts this many clock ticks; the background poll runs meanwhile.
constexpr uint32_t DNS_WAIT_TICKS = 4;
constexpr std::string_view DNS_ERROR_PREFIX = "DNS lookup error: ";

struct DnsQuery {
    std::string datagram;
    // The bytes of the question section (name, QTYPE, QCLASS): the answers follow it.
    uint16_t question_length = 0;
};

// A standard query with recursion desired for the A record of host_name, under identifier id.
// The name is split at every dot into labels (an empty part gives an empty label); a name
// without a dot is one label, and one final dot (a fully qualified name) is left out.
DnsQuery build_dns_query(std::string_view host_name, uint16_t id);

// The address of the last 4-byte answer record of a reply to the query with identifier id, or 0
// when the reply is no response to it, announces no such record, or ends before the first one.
// Records are taken as a compressed name and a fixed part, as name servers answer.
IpAddress dns_answer_address(std::string_view reply, uint16_t question_length, uint16_t id);

// Looks host_name up at the name server whose dotted quad server_text holds; 0 on failure.
// Driver errors print "DNS lookup error: " and the error's name; no reply within 15 seconds
// gives 0 without a message. A datagram that is no response to this query, or one too long for
// the receive buffer, is dropped and the wait goes on.
IpAddress resolve_host(std::string_view host_name, std::string_view server_text);

}  // namespace netclient
