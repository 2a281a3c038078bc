// The resolver: build the query, send it to port 53 of the name server, wait for the reply in
// steps of a few ticks for at most 15 seconds (across midnight too), and take the address from
// the answer records.

#include "netclient/dns_resolver.h"

#include <algorithm>
#include <random>

#include "netclient/address_text.h"
#include "netclient/datagram_operations.h"
#include "netclient/driver_discovery.h"
#include "pc/bios.h"
#include "pc/console.h"
#include "pc/time_units.h"

namespace netclient {

namespace {

constexpr size_t HEADER_SIZE = 12;
constexpr uint16_t STANDARD_QUERY_RECURSION_DESIRED = 0x0100;
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t CLASS_IN = 1;
constexpr uint8_t RESPONSE_FLAG = 0x80;    // QR, in the first flags byte
constexpr size_t ANSWER_COUNT_OFFSET = 7;  // the low byte of ANCOUNT
// An answer record as name servers write it: a 2-byte compression pointer, TYPE, CLASS, TTL and
// RDLENGTH; its data follows at offset 12.
constexpr size_t RECORD_DATA_LENGTH_OFFSET = 11;
constexpr size_t RECORD_FIXED_SIZE = 12;
constexpr size_t ADDRESS_SIZE = 4;

// The resolver's send: BP and SI as the driver's UDP send takes them for a plain datagram.
constexpr uint16_t SEND_BP = 32;
constexpr uint16_t SEND_SI = 0;

void append_word(std::string& out, uint16_t word) {
    out += static_cast<char>(word >> 8);
    out += static_cast<char>(word & 0xFF);
}

uint8_t byte_at(std::string_view data, size_t offset) {
    return static_cast<uint8_t>(data[offset]);
}

// Seconds since midnight in the clock's 55 ms steps.
float clock_seconds() {
    return static_cast<float>(pc::bios_tick_count() / pc::TICKS_PER_SECOND);
}

float seconds_since(float start) {
    return pc::seconds_between(start, clock_seconds());
}

// Identifiers nobody can guess, so that a datagram from anyone but the name server that got the
// query is not taken for its answer.
uint16_t fresh_query_id() {
    std::random_device source;
    return static_cast<uint16_t>(source());
}

void wait_ticks(uint32_t ticks) {
    pc::bios_wait(static_cast<uint32_t>(ticks * 1'000'000.0 / pc::TICKS_PER_SECOND));
    serve_pending_poll();
}

// A response (not a query) with the identifier of ours.
bool is_response_to(std::string_view reply, uint16_t id) {
    if (reply.size() < HEADER_SIZE) {
        return false;
    }
    const auto reply_id = static_cast<uint16_t>((byte_at(reply, 0) << 8) | byte_at(reply, 1));
    return reply_id == id && (byte_at(reply, 2) & RESPONSE_FLAG) != 0;
}

void report_error(uint16_t code) {
    pc::console::write_line(std::string(DNS_ERROR_PREFIX) + std::string(tcp_error_name(code)));
}

}  // namespace

DnsQuery build_dns_query(std::string_view host_name, uint16_t id) {
    DnsQuery query;
    std::string& out = query.datagram;
    append_word(out, id);
    append_word(out, STANDARD_QUERY_RECURSION_DESIRED);
    append_word(out, 1);  // QDCOUNT
    append_word(out, 0);  // ANCOUNT
    append_word(out, 0);  // NSCOUNT
    append_word(out, 0);  // ARCOUNT
    // A name written as fully qualified ends in a dot, which closes the name and starts no
    // empty label.
    std::string_view rest = host_name;
    if (rest.ends_with('.')) {
        rest.remove_suffix(1);
    }
    for (;;) {
        const size_t dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        out += static_cast<char>(label.size());
        out += label;
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    out += '\0';
    append_word(out, TYPE_A);
    append_word(out, CLASS_IN);
    query.question_length = static_cast<uint16_t>(out.size() - HEADER_SIZE);
    return query;
}

IpAddress dns_answer_address(std::string_view reply, uint16_t question_length, uint16_t id) {
    if (!is_response_to(reply, id)) {
        return IpAddress{};
    }
    IpAddress found{};
    size_t record = HEADER_SIZE + question_length;
    for (unsigned count = byte_at(reply, ANSWER_COUNT_OFFSET); count > 0; --count) {
        if (record + RECORD_DATA_LENGTH_OFFSET >= reply.size()) {
            break;
        }
        const size_t length = byte_at(reply, record + RECORD_DATA_LENGTH_OFFSET);
        const size_t data = record + RECORD_FIXED_SIZE;
        if (data + length > reply.size()) {
            break;
        }
        if (length == ADDRESS_SIZE) {
            found = IpAddress::from_octets(byte_at(reply, data), byte_at(reply, data + 1),
                                           byte_at(reply, data + 2), byte_at(reply, data + 3));
        }
        record = data + length;
    }
    return found;
}

IpAddress resolve_host(std::string_view host_name, std::string_view server_text) {
    const IpAddress server = text_to_ip(server_text);
    IpAddress result{};
    uint16_t handle = 0;
    uint16_t local_port = 0;
    uint16_t code = udpopen(handle, local_port, server, DNS_PORT);
    if (code == 0) {
        const uint16_t id = fresh_query_id();
        const DnsQuery query = build_dns_query(host_name, id);
        uint16_t ax_value = 0;
        code = udpsend(handle, query.datagram, ax_value, SEND_BP, SEND_SI);
        const float start = clock_seconds();
        // After a datagram was dropped the next one may be waiting already: a flood of them
        // costs no wait each, and the answer behind it is taken at once.
        bool look_again = false;
        while (code == 0) {
            if (look_again) {
                serve_pending_poll();
            } else {
                wait_ticks(DNS_WAIT_TICKS);
            }
            look_again = false;
            uint16_t count = 0;
            uint16_t cx_value = 0;
            DatagramStatusBlock status_block{};
            code = udpstatus(handle, count, cx_value, status_block);
            if (code != 0 || seconds_since(start) >= DNS_REPLY_TIMEOUT_S) {
                break;
            }
            if (count == 0) {
                continue;
            }
            std::string buffer;
            uint16_t bp_word = 0;
            uint16_t si_word = 0;
            code = udpreceive(handle, buffer, count, bp_word, si_word);
            // A datagram longer than the buffer is no answer the resolver could read: dropped,
            // as anything else that answers no query of ours.
            if (code == static_cast<uint16_t>(driverapi::ErrorCode::BufferOverflow)) {
                code = 0;
                look_again = true;
                continue;
            }
            if (code != 0) {
                break;
            }
            const std::string_view reply =
                std::string_view(buffer).substr(0, std::min<size_t>(count, buffer.size()));
            if (is_response_to(reply, id)) {
                result = dns_answer_address(reply, query.question_length, id);
                break;
            }
            look_again = true;
        }
    }
    if (code != 0) {
        report_error(code);
    }
    udpclose(handle);
    return result;
}

}  // namespace netclient
