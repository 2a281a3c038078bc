/*
 * Builds DNS replies from the query they answer, for tests that play the name server. A reply is a
 * header with the query's ID, the query's own question and then the records; a_reply makes the
 * address records and hands them to reply, which joins the parts. Numbers go out high byte first.
 */
#include "tests/support/dns_reply.h"

namespace testing_support::dns {

std::string word(uint16_t value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::string question_name(std::string_view query) {
    std::string name;
    for (size_t at = HEADER_SIZE; at < query.size() && query[at] != 0;
         at += 1 + static_cast<uint8_t>(query[at])) {
        if (!name.empty()) {
            name += '.';
        }
        name += query.substr(at + 1, static_cast<uint8_t>(query[at]));
    }
    return name;
}

std::string reply_header(std::string_view query, uint16_t flags, uint16_t answer_count) {
    return std::string(query.substr(0, 2)) + word(flags) + word(1) + word(answer_count) + word(0) +
           word(0);
}

std::string record(std::string_view owner, uint16_t type, std::string_view data) {
    // The 32-bit lifetime is sent as two words, the high one first.
    return std::string(owner) + word(type) + word(CLASS_IN) + word(TTL_S >> 16) +
           word(TTL_S & 0xFFFF) + word(static_cast<uint16_t>(data.size())) + std::string(data);
}

std::string a_record(driverapi::IpAddress address, std::string_view owner) {
    const auto octets = address.octets();
    return record(owner, TYPE_A, std::string(octets.begin(), octets.end()));
}

std::string reply(std::string_view query, const std::vector<std::string>& records, uint16_t flags) {
    // Everything after the query's header is copied as the question, so the query must be at least
    // a header long, or substr throws.
    std::string out = reply_header(query, flags, static_cast<uint16_t>(records.size())) +
                      std::string(query.substr(HEADER_SIZE));
    for (const std::string& r : records) {
        out += r;
    }
    return out;
}

std::string a_reply(std::string_view query, const std::vector<driverapi::IpAddress>& addresses,
                    uint16_t flags) {
    std::vector<std::string> records;
    for (const driverapi::IpAddress address : addresses) {
        records.push_back(a_record(address));
    }
    return reply(query, records, flags);
}

}  // namespace testing_support::dns
