#pragma once
// A name server's replies as the tests' fake name servers send them, built from the query they
// answer: the query's identifier and question, then answer records of class IN.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driverapi/ip_address.h"

namespace testing_support::dns {

// A response, recursion asked for and available, no error.
constexpr uint16_t ANSWER_FLAGS = 0x8180;
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_CNAME = 5;
constexpr uint16_t CLASS_IN = 1;
constexpr uint32_t TTL_S = 3600;
constexpr size_t HEADER_SIZE = 12;
// A compressed name: a pointer to the question's name, right after the header.
inline const std::string POINTER_TO_QUESTION("\xC0\x0C", 2);

// A 16-bit field, high byte first.
std::string word(uint16_t value);
// The name a query asks for, its labels joined by ".".
std::string question_name(std::string_view query);
// The header of a reply to the query: its identifier, these flags, one question, this many
// answers and no other records.
std::string reply_header(std::string_view query, uint16_t flags, uint16_t answer_count);
// An answer record: its owner name as it stands in the reply, type, class IN, TTL_S and the data.
std::string record(std::string_view owner, uint16_t type, std::string_view data);
std::string a_record(driverapi::IpAddress address, std::string_view owner = POINTER_TO_QUESTION);
// A reply to the query: the header counting these records as answers, the question, the records.
std::string reply(std::string_view query, const std::vector<std::string>& records,
                  uint16_t flags = ANSWER_FLAGS);
// A reply with an A record for each address, owned by the question's name.
std::string a_reply(std::string_view query, const std::vector<driverapi::IpAddress>& addresses,
                    uint16_t flags = ANSWER_FLAGS);

}  // namespace testing_support::dns
