/*
 * Turns the text a user gives for a host into an IP address, either by reading it as dotted
 * decimal or by asking the name server in the driver's information block. resolve_name tries the
 * dotted form first, then builds candidate names from the domain list and hands them to
 * dns_lookup. That function builds a query, lets dns_exchange send it and receive the reply in the
 * same buffer, and reads the answer records with bounds checks throughout. Text positions count
 * from 1, with 0 meaning that no dotted address was read, while message positions count from 0.
 */
#include "ping/name_resolution.h"

#include <algorithm>

#include "driverapi/driver_interface.h"
#include "pc/entropy.h"
#include "pc/time_units.h"
#include "ping/driver_access.h"
#include "ping/output.h"
#include "ping/ping_program.h"
#include "ping/text_helpers.h"
#include "ping/timing.h"

namespace ping {

namespace {

constexpr uint16_t FLAG_RECURSION_DESIRED = 0x0100;
// Keeps the response bit and the four result bits, so the other flags do not matter: 0x8180 masks
// to 0x8000 and passes, 0x8183 masks to 0x8003 and is refused.
constexpr uint16_t RESPONSE_AND_RESULT_MASK = 0x800F;
constexpr uint16_t RESPONSE_WITHOUT_ERROR = 0x8000;
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t CLASS_IN = 1;
constexpr size_t HEADER_SIZE = 12;
constexpr size_t FLAGS_OFFSET = 2;
constexpr size_t QUESTION_COUNT_OFFSET = 4;
constexpr size_t ANSWER_COUNT_OFFSET = 6;
constexpr size_t QUESTION_TAIL = 4;  // type and class
constexpr size_t CLASS_AND_TTL = 6;
// The two top bits of a length byte mark a pointer, whose other 14 bits are an offset from the
// start of the message: 0xC00C points to byte 12, just behind the header.
constexpr uint8_t POINTER_MARK = 0xC0;
constexpr uint16_t POINTER_OFFSET_MASK = 0x3FFF;
constexpr size_t LABEL_MAX = 255;  // what one length byte can say
constexpr size_t PADDED_ADDRESS_WIDTH = 15;

// Position 0 and positions past the end give a NUL, which is neither digit, dot nor colon, so the
// parsers stop at the end of the text without a length check.
char char_at(std::string_view text, size_t position) {
    return position >= 1 && position <= text.size() ? text[position - 1] : '\0';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

void put_word(std::vector<uint8_t>& message, uint16_t value) {
    message.push_back(static_cast<uint8_t>(value >> 8));
    message.push_back(static_cast<uint8_t>(value & 0xFF));
}

// Does no bounds check: the caller makes sure that both bytes lie within the message.
uint16_t word_at(std::span<const uint8_t> message, size_t at) {
    return static_cast<uint16_t>((message[at] << 8) | message[at + 1]);
}

// Reads a reply by its own counts and lengths, never outside the bytes received.
struct ReplyReader {
    std::span<const uint8_t> message;
    size_t position = 0;
    // Once false it stays false, and later reads do nothing, so a caller may make several reads in
    // a row and check once at the end.
    bool ok = true;

    uint16_t word() {
        // The position never passes the end of the message, so this subtraction cannot wrap
        // around.
        if (!ok || message.size() - position < 2) {
            ok = false;
            return 0;
        }
        const uint16_t value = word_at(message, position);
        position += 2;
        return value;
    }
    void skip(size_t count) {
        if (!ok || message.size() - position < count) {
            ok = false;
            return;
        }
        position += count;
    }
    void skip_name() {
        if (ok) {
            read_dns_name(message, position, ok);
        }
    }
};

std::string read_name(std::span<const uint8_t> message, size_t& position, bool& ok,
                      int& pointers_left) {
    std::string name;
    for (;;) {
        if (position >= message.size()) {
            ok = false;
            return {};
        }
        const uint8_t length = message[position];
        if (length >= POINTER_MARK) {
            // The allowance is shared by the whole recursion, so a pointer that leads back to
            // itself runs out of it and fails instead of recursing forever.
            if (message.size() - position < 2 || pointers_left == 0) {
                ok = false;
                return {};
            }
            --pointers_left;
            // The jump uses a position of its own, because the caller's must go on behind the
            // pointer and not behind the name it leads to.
            size_t target = word_at(message, position) & POINTER_OFFSET_MASK;
            position += 2;
            const std::string rest = read_name(message, target, ok, pointers_left);
            if (!ok) {
                return {};
            }
            name += '.';
            name += rest;
            break;
        }
        ++position;
        if (length == 0) {
            break;
        }
        if (message.size() - position < length) {
            ok = false;
            return {};
        }
        name += '.';
        name.append(reinterpret_cast<const char*>(message.data() + position), length);
        position += length;
    }
    // Every part was added with a dot before it, so one is too many at the front. The root name
    // has no parts and stays empty.
    if (name.starts_with('.')) {
        name.erase(0, 1);
    }
    return name;
}

// Receives until the reply to the query in the buffer arrives, within the wait limit. A reply
// with another identifier, or one longer than the buffer, is dropped and the wait goes on for
// what is left of it: however many of them come, only the limit ends the wait.
bool receive_reply(DnsMessage& buffer, size_t& length, DriverSession& session) {
    // Saved now, since the first datagram received overwrites the query.
    const uint16_t identifier = word_at(buffer, 0);
    const uint32_t deadline = deadline_after(static_cast<uint32_t>(DNS_WAIT_S * 1000));
    double wait_s = DNS_WAIT_S;
    for (;;) {
        uint16_t count = 0, extra1 = 0, extra2 = 0;
        if (udpreceive(buffer, wait_s, count, extra1, extra2, session)) {
            // Nothing received is no datagram (the driver drops empty ones): the wait is over.
            if (count == 0) {
                return false;
            }
            // The reported count is limited to the buffer, as the caller reads the reply up to
            // this length.
            length = std::min<size_t>(count, buffer.size());
            if (length >= 2 && word_at(buffer, 0) == identifier) {
                return true;
            }
        } else if (session.last_error != driverapi::dl_code(driverapi::ErrorCode::BufferOverflow)) {
            return false;
        }
        // Taken as signed, a deadline that has passed gives a negative number and not a huge wait:
        // deadline 100 at tick 103 gives -3.
        const auto left = static_cast<int32_t>(deadline - clock_ticks());
        if (left <= 0) {
            return false;
        }
        // Uses the same rate as wait_ticks, so the remaining ticks survive the conversion: 91
        // ticks become 5 s, and 5 s become 91 ticks again.
        wait_s = left / pc::ROUNDED_TICKS_PER_SECOND;
    }
}

}  // namespace

// Starts at the given position and leaves it on the first character that is not a digit. Without a
// digit the value is 0 and the position stays. Values wrap at 16 bits, so "65537" gives 1.
uint16_t parse_decimal(std::string_view text, size_t& position) {
    uint16_t value = 0;
    for (char c = char_at(text, position); is_digit(c); c = char_at(text, ++position)) {
        value = static_cast<uint16_t>(value * 10 + (c - '0'));
    }
    return value;
}

void parse_dotted(std::string_view text, IpAddress& address, size_t& position) {
    position = 0;
    if (!is_digit(char_at(text, 1))) {
        return;
    }
    auto octets = address.octets();
    for (size_t i = 0; i < octets.size(); ++i) {
        ++position;
        octets[i] = static_cast<uint8_t>(parse_decimal(text, position));
        if (char_at(text, position) != '.') {
            break;
        }
    }
    address = IpAddress::from_octets(octets[0], octets[1], octets[2], octets[3]);
}

IpAddress text_to_address(std::string_view text) {
    IpAddress address;
    size_t position = 0;
    parse_dotted(text, address, position);
    return address;
}

std::string address_to_text(IpAddress address) {
    return driverapi::to_string(address);
}

std::string address_to_padded_text(IpAddress address) {
    std::string text = address_to_text(address);
    if (text.size() < PADDED_ADDRESS_WIDTH) {
        text.resize(PADDED_ADDRESS_WIDTH, ' ');
    }
    return text;
}

bool resolve_name(std::string_view text, IpAddress& address, size_t& position) {
    parse_dotted(text, address, position);
    if (position != 0) {
        return true;
    }
    const size_t colon = text.find(':');
    // The position ends on the colon or one past the end, where resolve_host_port looks for a
    // port. For "host:80" it is 5, and the host is the 4 characters before it.
    position = colon == std::string_view::npos ? text.size() + 1 : colon + 1;
    std::string host(text.substr(0, position - 1));
    bool found = false;
    // A trailing dot marks a complete name: it is looked up once without the dot, and the domain
    // list is not tried.
    if (host.ends_with('.')) {
        host.pop_back();
        found = dns_lookup(host, address);
    } else {
        std::string list = info_domain_list();
        std::replace(list.begin(), list.end(), ',', ' ');
        // take_first_word uses up this local copy of the list, one domain a round, until a lookup
        // succeeds or no word is left. The name without a domain comes last.
        while (!found) {
            const std::string domain = take_first_word(list);
            if (domain.empty()) {
                break;
            }
            found = dns_lookup(host + "." + domain, address);
        }
        if (!found) {
            found = dns_lookup(host, address);
        }
    }
    if (!found) {
        write_line(std::string(UNABLE_TO_LOCATE) + host);
    }
    return found;
}

bool resolve_host_port(std::string_view text, IpAddress& address, Port& port) {
    size_t position = 0;
    const bool found = resolve_name(text, address, position);
    // The port is read even when the host was not found. Without a colon it keeps the caller's
    // value; a colon without digits sets it to 0.
    if (char_at(text, position) == ':') {
        size_t digits = position + 1;
        port.value = parse_decimal(text, digits);
    }
    return found;
}

// Writes the name as labels with a length byte each: "a.bc" becomes 1 a 2 b c 0, and the whole
// query takes 22 bytes. An empty result means that the name does not fit, and dns_lookup then
// sends nothing.
std::vector<uint8_t> dns_query(std::string_view name, uint16_t identifier) {
    std::vector<uint8_t> query;
    put_word(query, identifier);
    put_word(query, FLAG_RECURSION_DESIRED);
    put_word(query, 1);  // one question
    put_word(query, 0);
    put_word(query, 0);
    put_word(query, 0);
    for (size_t start = 0;;) {
        const size_t dot = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, dot - start);
        if (label.size() > LABEL_MAX) {
            return {};
        }
        query.push_back(static_cast<uint8_t>(label.size()));
        query.insert(query.end(), label.begin(), label.end());
        if (dot == name.size()) {
            break;
        }
        start = dot + 1;
    }
    query.push_back(0);
    put_word(query, TYPE_A);
    put_word(query, CLASS_IN);
    // dns_lookup copies the query into a fixed message buffer, so a longer one must not leave
    // here.
    if (query.size() > DNS_MESSAGE_SIZE) {
        return {};
    }
    return query;
}

std::string read_dns_name(std::span<const uint8_t> message, size_t& position, bool& ok) {
    int pointers_left = DNS_NAME_POINTERS_MAX;
    return read_name(message, position, ok, pointers_left);
}

bool dns_lookup(std::string_view name, IpAddress& address) {
    state.dns_query_id = pc::random_word();
    const std::vector<uint8_t> query = dns_query(name, state.dns_query_id);
    if (query.empty()) {
        return false;
    }
    DnsMessage buffer{};
    std::copy(query.begin(), query.end(), buffer.begin());
    size_t length = query.size();
    if (!dns_exchange(buffer, length)) {
        return false;
    }
    ReplyReader reply{std::span<const uint8_t>(buffer.data(), length)};
    // The header fields below are read without bounds checks, so this test has to come first.
    if (length < HEADER_SIZE) {
        return false;
    }
    if ((word_at(reply.message, FLAGS_OFFSET) & RESPONSE_AND_RESULT_MASK) !=
        RESPONSE_WITHOUT_ERROR) {
        return false;
    }
    const uint16_t questions = word_at(reply.message, QUESTION_COUNT_OFFSET);
    const uint16_t answers = word_at(reply.message, ANSWER_COUNT_OFFSET);
    reply.position = HEADER_SIZE;
    for (uint16_t q = 0; q < questions && reply.ok; ++q) {
        reply.skip_name();
        reply.skip(QUESTION_TAIL);
    }
    bool found = false;
    // Answers collect in a copy, so the caller's address changes only when the whole reply has
    // proved readable.
    IpAddress answer = address;
    // Records of other types are stepped over, and the last address record wins. A false reply.ok
    // ends the loop, so a count larger than the records present does no harm.
    for (uint16_t a = 0; a < answers && reply.ok; ++a) {
        reply.skip_name();
        const uint16_t type = reply.word();
        reply.skip(CLASS_AND_TTL);
        const uint16_t data_length = reply.word();
        if (reply.ok && type == TYPE_A && reply.message.size() - reply.position >= 4) {
            const auto at = reply.message.subspan(reply.position, 4);
            answer = IpAddress::from_octets(at[0], at[1], at[2], at[3]);
            found = true;
        }
        // Reading the address did not move the position, so the full data length is skipped for
        // every type.
        reply.skip(data_length);
    }
    // A reply that runs outside its bytes is malformed: none of it counts.
    if (!reply.ok || !found) {
        return false;
    }
    address = answer;
    return true;
}

// The length goes in as the query's size and comes back as the reply's. Without a configured name
// server the exchange fails before a session is opened.
bool dns_exchange(DnsMessage& buffer, size_t& length) {
    const IpAddress name_server = info_address(driverapi::driver_info::NAME_SERVER);
    if (name_server.is_zero()) {
        return false;
    }
    DriverSession session;
    bool ok = udpopen(name_server, 0, DNS_PORT, session);
    if (ok) {
        ok = udpsend(std::span<const uint8_t>(buffer.data(), length), 0, 0, session);
    }
    if (ok) {
        ok = receive_reply(buffer, length, session);
    }
    // Also after a failed open.
    udpclose(session);
    return ok;
}

}  // namespace ping
