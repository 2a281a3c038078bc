#pragma once
// ping's own name resolution: dotted quads and names, looked up with DNS A queries to the name
// server of the current information block, with its domain list tried as suffixes; and the
// address texts ping prints.
//
// Positions in a text count from 1, as the system's texts do.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driverapi/ip_address.h"

namespace ping {

using driverapi::IpAddress;

// A port number carried by the host text after ":"; ping takes it and uses it nowhere.
struct Port {
    uint16_t value = 0;
    friend bool operator==(Port, Port) = default;
};

constexpr std::string_view UNABLE_TO_LOCATE = "Error - unable to locate ";

constexpr size_t DNS_MESSAGE_SIZE = 512;
constexpr uint16_t DNS_PORT = 53;
constexpr double DNS_WAIT_S = 10.0;
// The most offset pointers the reply reader follows in one name.
constexpr int DNS_NAME_POINTERS_MAX = 16;

using DnsMessage = std::array<uint8_t, DNS_MESSAGE_SIZE>;

// The value (kept to 16 bits) of the decimal digits at `position`; position ends on the first
// character that is not a digit.
uint16_t parse_decimal(std::string_view text, size_t& position);
// Up to four dot-separated octets from the start of the text into `address`; position ends
// after them. Position 0 when the text does not begin with a digit (address untouched).
void parse_dotted(std::string_view text, IpAddress& address, size_t& position);
// The dotted address at the start of the text; 0.0.0.0 when it does not begin with a digit.
// ping's own lax reading of an address, not the strict IpAddress::parse.
IpAddress text_to_address(std::string_view text);
// The dotted quad of driverapi::to_string.
std::string address_to_text(IpAddress address);
// The same text padded with spaces to 15 characters.
std::string address_to_padded_text(IpAddress address);

// A dotted quad, or a name up to a ":" looked up through DNS; `position` is where the name
// ends (the character after the quad, the ":", or one past the end). A name not found prints
// UNABLE_TO_LOCATE and the name; the address then stays as it was.
bool resolve_name(std::string_view text, IpAddress& address, size_t& position);
// resolve_name, then the port after a ":" (0 when no digits follow); the port stays as it was
// when the text carries none.
bool resolve_host_port(std::string_view text, IpAddress& address, Port& port);

// One A query for the name; true when the reply held an A record (the last one wins).
bool dns_lookup(std::string_view name, IpAddress& address);
// Sends the query in the buffer to the name server and receives its reply there; `length` is
// the query's length in and the reply's out. True when a reply to this query arrived.
bool dns_exchange(DnsMessage& buffer, size_t& length);

// The query of dns_lookup for a name with this identifier; empty when it cannot be written (a
// label longer than a length byte can say, or a query longer than the message buffer).
std::vector<uint8_t> dns_query(std::string_view name, uint16_t identifier);

// A name of a DNS message, read from `position` (an offset from 0) and left after it, offset
// pointers followed; its labels joined by ".". Empty (and `ok` false) when it runs outside the
// message or follows too many pointers.
std::string read_dns_name(std::span<const uint8_t> message, size_t& position, bool& ok);

}  // namespace ping
