#include "netclient/dns_resolver.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "netclient/address_text.h"
#include "pc/bios.h"
#include "pc/console.h"
#include "tests/netclient/netclient_fixture.h"
#include "tests/support/dns_reply.h"
#include "tests/support/fake_name_server.h"

namespace {

using netclient::build_dns_query;
using netclient::dns_answer_address;
using netclient::resolve_host;
namespace function = driverapi::function;
namespace dns = testing_support::dns;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

TEST(DnsQueryTest, HeaderThenOneLabelPerPartOfTheName) {
    struct Case {
        std::string name;
        std::string question;
    } cases[] = {
        {"a.bc.de", bytes({1, 'a', 2, 'b', 'c', 2, 'd', 'e', 0, 0, 1, 0, 1})},
        // A name without a dot is one label.
        {"localhost", bytes({9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 0, 1, 0, 1})},
        // An empty part gives an empty label.
        {"a..b", bytes({1, 'a', 0, 1, 'b', 0, 0, 1, 0, 1})},
        // One final dot (a fully qualified name) starts no empty label; a second one does.
        {"a.bc.de.", bytes({1, 'a', 2, 'b', 'c', 2, 'd', 'e', 0, 0, 1, 0, 1})},
        {"a.bc.de..", bytes({1, 'a', 2, 'b', 'c', 2, 'd', 'e', 0, 0, 0, 1, 0, 1})},
    };
    for (const Case& c : cases) {
        const auto query = build_dns_query(c.name, 0xBEEF);
        EXPECT_EQ(query.question_length, c.question.size()) << c.name;
        EXPECT_EQ(query.datagram, bytes({0xBE, 0xEF, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + c.question)
            << c.name;
    }
}

// A reply to the query for a.bc.de (question length 13) with the given header and records.
constexpr uint16_t ID = 0x1234;
constexpr uint16_t QUESTION_LENGTH = 13;

std::string reply(uint16_t answer_count, const std::vector<std::string>& records, uint16_t id = ID,
                  uint16_t flags = dns::ANSWER_FLAGS) {
    const std::string query = build_dns_query("a.bc.de", id).datagram;
    std::string out = dns::reply_header(query, flags, answer_count) + query.substr(12);
    for (const auto& r : records) {
        out += r;
    }
    return out;
}

// A record owned by the question's name.
std::string record(uint16_t type, const std::string& data) {
    return dns::record(dns::POINTER_TO_QUESTION, type, data);
}

TEST(DnsAnswerTest, TakesTheLastFourByteRecordWithinTheReply) {
    const std::string cname =
        record(dns::TYPE_CNAME, bytes({3, 'w', 'w', 'w', 3, 'x', 'y', 'z', 0, 0, 0}));
    const std::string a1 = record(dns::TYPE_A, bytes({10, 0, 0, 2}));
    const std::string a2 = record(dns::TYPE_A, bytes({192, 168, 7, 9}));
    struct Case {
        const char* what;
        std::string reply;
        const char* address;
    } cases[] = {
        {"a CNAME of 11 bytes, then an A record", reply(2, {cname, a1}), "10.0.0.2"},
        {"two A records", reply(2, {a1, a2}), "192.168.7.9"},
        {"answer count 0", reply(0, {a1}), "0.0.0.0"},
        {"cut inside the first record", reply(1, {a1}).substr(0, 12 + 13 + 14), "0.0.0.0"},
        {"cut before the length byte", reply(1, {a1}).substr(0, 12 + 13 + 11), "0.0.0.0"},
        {"cut inside the second record", reply(2, {a1, a2}).substr(0, 12 + 13 + 16 + 15),
         "10.0.0.2"},
        {"more records announced than sent", reply(5, {a1}), "10.0.0.2"},
        {"another identifier", reply(1, {a1}, 0x1235), "0.0.0.0"},
        {"a query, not a response", reply(1, {a1}, ID, 0x0180), "0.0.0.0"},
        {"shorter than a header", reply(1, {a1}).substr(0, 11), "0.0.0.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ip_to_text(dns_answer_address(c.reply, QUESTION_LENGTH, ID)), c.address)
            << c.what;
    }
}

// A name server behind the stand-in: it takes the query that is sent and answers each with the
// datagrams made by the test from it, one per status call that finds one waiting.
class ResolverTest : public DriverClientTest {
  protected:
    void SetUp() override {
        found_driver();
        server.emplace(*driver, [this](const std::string& query) {
            std::vector<std::string> replies;
            for (auto& make : answers) {
                replies.push_back(make(query));
            }
            return replies;
        });
        pc::console::set_line_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    void TearDown() override {
        pc::console::set_line_sink({});
        DriverClientTest::TearDown();
    }

    // An answer to the query with its identifier, holding one A record.
    static std::string answer_to(const std::string& query, const std::string& address) {
        return dns::reply(query, {record(dns::TYPE_A, address)});
    }

    size_t calls_of(uint16_t ax) { return driver->calls_of(ax).size(); }

    std::vector<std::function<std::string(const std::string&)>> answers;
    std::optional<testing_support::FakeNameServer> server;
    std::vector<std::string> lines;
};

TEST_F(ResolverTest, AsksTheServerOnPort53AndTakesItsAnswer) {
    answers.push_back([](const std::string& q) { return answer_to(q, bytes({10, 0, 0, 2})); });

    EXPECT_EQ(ip_to_text(resolve_host("a.bc.de", "192.168.0.1")), "10.0.0.2");

    const auto open = driver->calls_of(function::UDP_OPEN).at(0).in;
    EXPECT_EQ(open.bx, 0);
    EXPECT_EQ(open.cx, 53);
    EXPECT_EQ(driverapi::IpAddress::from_words(open.di, open.si),
              driverapi::IpAddress::from_octets(192, 168, 0, 1));
    const auto send = driver->calls_of(function::UDP_SEND).at(0).in;
    EXPECT_EQ(send.bp, 32);
    EXPECT_EQ(send.si, 0);
    EXPECT_EQ(server->last_query.substr(2), build_dns_query("a.bc.de", 0).datagram.substr(2));
    const auto close = driver->calls_of(function::UDP_CLOSE);
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].in.bx, driver->calls_of(function::UDP_OPEN).at(0).out.bx);
    EXPECT_TRUE(lines.empty());
}

TEST_F(ResolverTest, QueryIdentifiersDifferFromLookupToLookup) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        answers = {[](const std::string& q) { return answer_to(q, bytes({1, 2, 3, 4})); }};
        resolve_host("a.bc.de", "192.168.0.1");
        ids.push_back(server->last_query.substr(0, 2));
    }
    // Four 16-bit draws that are all the same have odds of 2^-48.
    EXPECT_FALSE(ids[0] == ids[1] && ids[1] == ids[2] && ids[2] == ids[3]);
}

TEST_F(ResolverTest, DatagramsThatAnswerNoQueryOfOursAreDroppedAndTheWaitGoesOn) {
    answers.push_back([](const std::string& q) {
        std::string forged = answer_to(q, bytes({6, 6, 6, 6}));
        forged[1] = static_cast<char>(forged[1] ^ 0x01);
        return forged;
    });
    answers.push_back([](const std::string& q) {
        std::string echoed = answer_to(q, bytes({6, 6, 6, 7}));
        echoed[2] = 0x01;  // not a response
        return echoed;
    });
    answers.push_back([](const std::string& q) { return answer_to(q, bytes({10, 0, 0, 2})); });

    EXPECT_EQ(ip_to_text(resolve_host("a.bc.de", "192.168.0.1")), "10.0.0.2");
    EXPECT_EQ(calls_of(function::UDP_RECEIVE), 3u);
}

// A datagram too long for the buffer, even under our identifier, then a flood of strays: each is
// dropped and the next one looked at without a wait of its own, so the answer behind them is
// taken at once.
TEST_F(ResolverTest, AnOversizedDatagramAndAFloodBeforeTheAnswerAreDropped) {
    answers.push_back([](const std::string& q) {
        std::string oversized = answer_to(q, bytes({6, 6, 6, 6}));
        oversized[0] = static_cast<char>(oversized[0] ^ 0xFF);
        return oversized + std::string(driverapi::MAX_TRANSFER, '\xFF');
    });
    answers.push_back([](const std::string& q) {
        return answer_to(q, bytes({6, 6, 6, 7})) + std::string(driverapi::MAX_TRANSFER, '\0');
    });
    for (int i = 0; i < 40; ++i) {
        answers.push_back([](const std::string& q) {
            std::string stray = answer_to(q, bytes({6, 6, 6, 8}));
            stray[1] = static_cast<char>(stray[1] ^ 0x01);
            return stray;
        });
    }
    answers.push_back([](const std::string& q) { return answer_to(q, bytes({10, 0, 0, 2})); });
    const uint64_t waited_before = pc::manual_clock::waited_us();

    EXPECT_EQ(ip_to_text(resolve_host("a.bc.de", "192.168.0.1")), "10.0.0.2");

    EXPECT_EQ(calls_of(function::UDP_RECEIVE), 43u);
    EXPECT_TRUE(lines.empty());
    EXPECT_LT(pc::manual_clock::waited_us() - waited_before, 1'000'000u);
}

TEST_F(ResolverTest, AResponseWithoutAnAddressEndsTheLookupWithZero) {
    answers.push_back([](const std::string& q) {
        return dns::reply(q, {}, 0x8183);  // no such name
    });
    answers.push_back([](const std::string& q) { return answer_to(q, bytes({10, 0, 0, 2})); });

    EXPECT_TRUE(resolve_host("a.bc.de", "192.168.0.1").is_zero());
    EXPECT_EQ(calls_of(function::UDP_RECEIVE), 1u);
    EXPECT_EQ(calls_of(function::UDP_CLOSE), 1u);
}

TEST_F(ResolverTest, NoReplyGivesZeroAfterFifteenSecondsAcrossMidnight) {
    pc::manual_clock::set_time(23, 59, 55);
    const uint64_t waited_before = pc::manual_clock::waited_us();

    EXPECT_TRUE(resolve_host("a.bc.de", "192.168.0.1").is_zero());

    const double waited_s = double(pc::manual_clock::waited_us() - waited_before) / 1e6;
    EXPECT_GE(waited_s, 15.0);
    EXPECT_LT(waited_s, 15.3);
    EXPECT_LT(pc::bios_tick_count(), pc::ticks_for_seconds(11));  // after midnight
    EXPECT_EQ(calls_of(function::UDP_CLOSE), 1u);
    EXPECT_TRUE(lines.empty());
}

// A name server that answers our query with garbage or with names that loop: the reply is read
// once, within its bytes, and the lookup ends there, without a message and without waiting on.
TEST_F(ResolverTest, GarbageAndLoopingNamesEndTheLookupAtOnce) {
    // The identifier of the query and the response flags, then whatever the case puts behind.
    const auto behind_header = [](std::string rest) {
        return [rest](const std::string& q) {
            return q.substr(0, 2) + dns::word(dns::ANSWER_FLAGS) + rest;
        };
    };
    std::mt19937 noise(12);
    std::string random_bytes;
    for (int i = 0; i < 500; ++i) {
        random_bytes += static_cast<char>(noise() & 0xFF);
    }
    // The record's name a pointer to itself: names are taken as two bytes and never followed,
    // so the record's address is read.
    const auto self_pointing = [](const std::string& q) {
        std::string reply = answer_to(q, bytes({10, 0, 0, 9}));
        const size_t record = q.size();
        reply[record] = static_cast<char>(0xC0);
        reply[record + 1] = static_cast<char>(record);
        return reply;
    };
    // Two names pointing at each other, announced 255 times.
    const auto pointing_at_each_other = [](const std::string& q) {
        const size_t at = q.size();
        return dns::reply_header(q, dns::ANSWER_FLAGS, 0xFF) + q.substr(12) +
               bytes({0xC0, static_cast<int>(at + 2), 0xC0, static_cast<int>(at)});
    };
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> reply;
        std::optional<const char*> address;  // empty: whatever the bytes spell
    } cases[] = {
        {"500 random bytes", behind_header(random_bytes), std::nullopt},
        {"255 answers announced, nothing behind", behind_header(bytes({0, 1, 0, 0xFF, 0, 0, 0, 0})),
         "0.0.0.0"},
        {"0xFF bytes behind the counts", behind_header(std::string(64, '\xFF')), "0.0.0.0"},
        {"a record name pointing at itself", self_pointing, "10.0.0.9"},
        {"two names pointing at each other", pointing_at_each_other, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        lines.clear();
        server->waiting.clear();
        driver->clear_calls();
        answers = {c.reply, [](const std::string& q) {
                       return answer_to(q, bytes({10, 0, 0, 2}));
                   }};
        const uint64_t waited_before = pc::manual_clock::waited_us();

        const std::string address = ip_to_text(resolve_host("a.bc.de", "192.168.0.1"));

        if (c.address) {
            EXPECT_EQ(address, *c.address) << c.what;
        }
        EXPECT_NE(address, "10.0.0.2") << c.what << ": the reply after it was taken";
        EXPECT_EQ(calls_of(function::UDP_RECEIVE), 1u) << c.what;
        EXPECT_EQ(calls_of(function::UDP_CLOSE), 1u) << c.what;
        EXPECT_LT(pc::manual_clock::waited_us() - waited_before, 1'000'000u) << c.what;
        EXPECT_TRUE(lines.empty()) << c.what;
    }
}

// The answer to a lookup that gave up comes during the next one: it answers no query of that one
// and is dropped, and the next lookup takes its own answer.
TEST_F(ResolverTest, AnAnswerAfterTheLimitIsNotTakenForTheNextLookup) {
    pc::manual_clock::set_time(12, 0, 0);
    EXPECT_TRUE(resolve_host("a.bc.de", "192.168.0.1").is_zero());
    const std::string first_query = server->last_query;
    EXPECT_TRUE(lines.empty());

    answers = {[first_query](const std::string&) {
                   return answer_to(first_query, bytes({6, 6, 6, 6}));
               },
               [](const std::string& q) {
                   return answer_to(q, bytes({10, 0, 0, 2}));
               }};
    EXPECT_EQ(ip_to_text(resolve_host("a.bc.de", "192.168.0.1")), "10.0.0.2");
    EXPECT_NE(server->last_query.substr(0, 2), first_query.substr(0, 2));
}

TEST_F(ResolverTest, ADriverErrorIsReportedByNameAndTheHandleClosed) {
    for (uint16_t failing :
         {function::UDP_OPEN, function::UDP_SEND, function::UDP_STATUS, function::UDP_RECEIVE}) {
        lines.clear();
        server->waiting.clear();
        driver->clear_calls();
        answers = {[](const std::string& q) { return answer_to(q, bytes({10, 0, 0, 2})); }};
        driver->on_call(failing, [](driverapi::Registers& regs) {
            regs.bx = 7;
            regs.ax = 100;
            regs.set_dl(5);
        });

        EXPECT_TRUE(resolve_host("a.bc.de", "192.168.0.1").is_zero()) << failing;

        EXPECT_EQ(lines, std::vector<std::string>{"DNS lookup error: TCP_Timeout"}) << failing;
        const auto close = driver->calls_of(function::UDP_CLOSE);
        ASSERT_EQ(close.size(), 1u) << failing;
        if (failing == function::UDP_OPEN) {
            EXPECT_EQ(close[0].in.bx, 7) << "the handle the failed open returned";
        }
        server->install();
    }
}

}  // namespace
