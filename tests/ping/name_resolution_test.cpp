// Dotted quads, address texts, and names looked up through a fake name server behind the
// stand-in driver: the order of the candidates, the reply reader and its limits.

#include "ping/name_resolution.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driverapi/driver_interface.h"
#include "pc/bios.h"
#include "ping/driver_access.h"
#include "tests/ping/ping_fixture.h"
#include "tests/support/dns_reply.h"
#include "tests/support/fake_name_server.h"

namespace {

namespace function = driverapi::function;
using driverapi::IpAddress;
using ping::Port;

using testing_support::dns::a_record;
using testing_support::dns::a_reply;
using testing_support::dns::ANSWER_FLAGS;
using testing_support::dns::POINTER_TO_QUESTION;
using testing_support::dns::question_name;
using testing_support::dns::record;
using testing_support::dns::reply_header;
using testing_support::dns::TYPE_CNAME;
using testing_support::dns::word;

using testing_support::FakeNameServer;
// What a name server answers: the replies to a query for this name (nothing: a time-out).
using Replies =
    std::function<std::vector<std::string>(const std::string& name, const std::string& query)>;

const IpAddress NAME_SERVER = IpAddress::from_octets(10, 0, 0, 53);
// The address of the wanted answer. Replies that must lose carry another one, so taking the wrong
// reply shows up as a wrong address.
const IpAddress FOUND = IpAddress::from_octets(192, 0, 2, 7);

// Joins a located driver to a fake name server. The driver has to be located in SetUp, because the
// server is built on it later.
class NameResolutionTest : public PingTest {
  protected:
    void SetUp() override {
        located_driver().set_info_address(driverapi::driver_info::NAME_SERVER, NAME_SERVER);
    }

    // A name server that knows only these names, with the reply each gets.
    FakeNameServer& serving(
        std::map<std::string, std::function<std::string(const std::string&)>> answers) {
        // The map is copied into the callback, which runs long after this function has returned.
        // An unknown name gets no reply at all, so it costs the resolver a time-out rather than a
        // refusal.
        return serving_raw([answers](const std::string& name, const std::string& query) {
            auto found = answers.find(name);
            return found == answers.end() ? std::vector<std::string>{}
                                          : std::vector<std::string>{found->second(query)};
        });
    }
    FakeNameServer& serving_raw(Replies replies) {
        // A second call destroys the earlier server and builds a new one in its place, so a
        // reference returned before that is no longer valid. The table test relies on this to
        // change the answer for each row.
        server_.emplace(*driver, [replies = std::move(replies)](const std::string& query) {
            return replies(question_name(query), query);
        });
        return *server_;
    }

    std::optional<FakeNameServer> server_;
};

TEST(AddressTextTest, DottedQuadsAndTheirTexts) {
    struct Case {
        std::string_view text;
        IpAddress address;
        size_t position;
    };
    const Case cases[] = {
        {"10.1.2.3", IpAddress::from_octets(10, 1, 2, 3), 9},
        {"10", IpAddress::from_octets(10, 0, 0, 0), 3},
        {"1host", IpAddress::from_octets(1, 0, 0, 0), 2},
        {"10.1.2.3:80", IpAddress::from_octets(10, 1, 2, 3), 9},
        {"300.1.2.3", IpAddress::from_octets(44, 1, 2, 3), 10},
        {"10.1", IpAddress::from_octets(10, 1, 0, 0), 5},
        {"1.2.3.4.5", IpAddress::from_octets(1, 2, 3, 4), 8},
        {"host", IpAddress{}, 0},
        {"", IpAddress{}, 0},
    };
    for (const Case& c : cases) {
        IpAddress address;
        // No row expects 99, so the result must have been written by parse_dotted, also where it
        // is 0.
        size_t position = 99;
        ping::parse_dotted(c.text, address, position);
        EXPECT_EQ(address, c.address) << c.text;
        EXPECT_EQ(position, c.position) << c.text;
        EXPECT_EQ(ping::text_to_address(c.text), c.address) << c.text;
    }
    // Reading starts at the first character and wraps at 16 bits: 70000 - 65536 = 4464. The
    // position ends on the x, the sixth character.
    size_t position = 1;
    EXPECT_EQ(ping::parse_decimal("70000x", position), static_cast<uint16_t>(70000));
    EXPECT_EQ(position, 6u);

    EXPECT_EQ(ping::address_to_text(IpAddress::from_octets(10, 1, 2, 3)), "10.1.2.3");
    // Padding fills up to 15 characters, the length of the longest dotted quad; here seven spaces
    // follow eight characters.
    EXPECT_EQ(ping::address_to_padded_text(IpAddress::from_octets(10, 1, 2, 3)), "10.1.2.3       ");
    EXPECT_EQ(ping::address_to_padded_text(IpAddress::from_octets(255, 255, 255, 255)),
              "255.255.255.255");
}

TEST(DnsQueryTest, TheQueryBytes) {
    const auto query = ping::dns_query("ab.c", 0x1234);
    // The identifier goes high byte first. The 12-byte header is followed by 6 bytes of name and 4
    // of type and class, 22 in all; the length is given because the text holds zero bytes. The
    // literals are split after an escape where the next letter would otherwise be read as one more
    // hex digit.
    EXPECT_EQ(std::string(query.begin(), query.end()),
              std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                          "\x02"
                          "ab\x01"
                          "c\x00\x00\x01\x00\x01",
                          22));
    // Two dots in a row give an empty label.
    const auto empty_label = ping::dns_query("a..b", 1);
    // Dropping the header and the last four bytes leaves just the name: 1 a, 0 for the empty
    // label, 1 b, and the closing 0, six bytes.
    EXPECT_EQ(std::string(empty_label.begin() + 12, empty_label.end() - 4), std::string("\x01"
                                                                                        "a\x00\x01"
                                                                                        "b\x00",
                                                                                        6));
    // What one length byte cannot say, or the message buffer cannot hold, is never sent.
    EXPECT_TRUE(ping::dns_query(std::string(256, 'a'), 1).empty());
    // Each label is short enough by itself, so only the total can be refused: 84 rounds give 504
    // characters.
    std::string long_name;
    while (long_name.size() < 500) {
        long_name += "label.";
    }
    EXPECT_TRUE(ping::dns_query(long_name, 1).empty());
}

TEST_F(NameResolutionTest, AddressesNeedNoNameServer) {
    struct Case {
        std::string_view text;
        IpAddress address;
        uint16_t port;  // 99: left as it was
    };
    const Case cases[] = {
        {"10.1.2.3", IpAddress::from_octets(10, 1, 2, 3), 99},
        {"10", IpAddress::from_octets(10, 0, 0, 0), 99},
        {"1host", IpAddress::from_octets(1, 0, 0, 0), 99},
        {"10.1.2.3:80", IpAddress::from_octets(10, 1, 2, 3), 80},
        {"10.1.2.3:", IpAddress::from_octets(10, 1, 2, 3), 0},
    };
    for (const Case& c : cases) {
        IpAddress address;
        Port port{99};
        EXPECT_TRUE(ping::resolve_host_port(c.text, address, port));
        EXPECT_EQ(address, c.address) << c.text;
        EXPECT_EQ(port.value, c.port) << c.text;
    }
    // A name server is configured, so the absence of calls shows that the address form alone
    // decided it.
    EXPECT_TRUE(driver->calls().empty());
    EXPECT_EQ(printed(), "");
}

TEST_F(NameResolutionTest, TheDomainsAreTriedInOrderAndTheBareNameLast) {
    // The comma and the double space both separate domains, and the run of two spaces must not
    // produce an empty candidate.
    ping::set_info_domain_list("d1.example,d2.example  d3.example");
    // With no known names every candidate times out, which makes the whole order visible.
    auto& server = serving({});
    IpAddress address = IpAddress::from_octets(1, 1, 1, 1);
    Port port{5};
    EXPECT_FALSE(ping::resolve_host_port("host:8080", address, port));
    EXPECT_EQ(server.asked, (std::vector<std::string>{"host.d1.example", "host.d2.example",
                                                      "host.d3.example", "host"}));
    EXPECT_EQ(address, IpAddress::from_octets(1, 1, 1, 1));  // left as it was
    // The port is taken from the text even though the look-up fails, while the address stays
    // untouched.
    EXPECT_EQ(port.value, 8080);
    EXPECT_EQ(printed(), "Error - unable to locate host\r\n");
    // Each exchange opens to port 53 of the name server and closes, every time.
    EXPECT_EQ(driver->calls_of(function::UDP_OPEN).size(), 4u);
    EXPECT_EQ(driver->calls_of(function::UDP_CLOSE).size(), 4u);
    EXPECT_EQ(driver->calls_of(function::UDP_OPEN)[0].in.cx, 53);
    // DI and SI are joined back into an address to show that the query went to the configured
    // server.
    EXPECT_EQ(IpAddress::from_words(driver->calls_of(function::UDP_OPEN)[0].in.di,
                                    driver->calls_of(function::UDP_OPEN)[0].in.si),
              NAME_SERVER);
}

TEST_F(NameResolutionTest, TheFirstCandidateFoundEndsTheSearch) {
    ping::set_info_domain_list("d1.example d2.example");
    // The bare name would be answered too, with a different address, so trying it too early or
    // searching on after the first success would be noticed.
    auto& server =
        serving({{"host.d2.example", [](const std::string& q) { return a_reply(q, {FOUND}); }},
                 {"host", [](const std::string& q) { return a_reply(q, {NAME_SERVER}); }}});
    IpAddress address;
    size_t position = 0;
    EXPECT_TRUE(ping::resolve_name("host", address, position));
    EXPECT_EQ(address, FOUND);
    // One past the four letters of host, counted from 1.
    EXPECT_EQ(position, 5u);
    EXPECT_EQ(server.asked, (std::vector<std::string>{"host.d1.example", "host.d2.example"}));
    EXPECT_EQ(printed(), "");
}

TEST_F(NameResolutionTest, ATrailingDotIsLookedUpOnceWithoutIt) {
    ping::set_info_domain_list("d1.example");
    auto& server = serving({});
    IpAddress address;
    Port port;
    // The final dot marks the name as complete: the domain list is not applied, and the dot is
    // missing from both the question and the error text.
    EXPECT_FALSE(ping::resolve_host_port("host.lan.:80", address, port));
    EXPECT_EQ(server.asked, (std::vector<std::string>{"host.lan"}));
    EXPECT_EQ(port.value, 80);
    EXPECT_EQ(printed(), "Error - unable to locate host.lan\r\n");
}

TEST_F(NameResolutionTest, AnEmptyHostWithoutNameServerFailsAtOnce) {
    // A zero address stands for no name server, so the resolver fails before it opens anything.
    driver->set_info_address(driverapi::driver_info::NAME_SERVER, IpAddress{});
    IpAddress address;
    Port port;
    EXPECT_FALSE(ping::resolve_host_port("", address, port));
    EXPECT_TRUE(driver->calls().empty());
    EXPECT_EQ(printed(), "Error - unable to locate \r\n");
}

TEST_F(NameResolutionTest, WhatTheReplyReaderTakes) {
    const std::string cname_owner = POINTER_TO_QUESTION;
    struct Case {
        std::string_view what;
        std::function<std::string(const std::string&)> reply;
        bool found;
        IpAddress address;
    };
    const IpAddress second = IpAddress::from_octets(192, 0, 2, 8);
    // A row's function turns the query into the reply. Two rows differ from the plain one only in
    // the flags: 0x0180 lacks the top bit that marks a response, and 0x8183 has 3 in its low four
    // bits. The rejected rows expect a zero address, so a bad reply must not leave a partial
    // result behind.
    const Case cases[] = {
        {"plain A record", [](auto& q) { return a_reply(q, {FOUND}); }, true, FOUND},
        {"the last of several A records",
         [&](auto& q) {
             // Each A record overwrites the address found before it, so the second one stays.
             return a_reply(q, {FOUND, second});
         },
         true, second},
        {"a compressed alias before the A record",
         [](auto& q) {
             // alias: "www" + pointer to the question name; the A record is owned by a pointer
             // to that alias.
             const std::string alias = std::string("\x03www\xC0\x0C", 6);
             // The question is copied behind a header of the same 12 bytes, so its name stays at
             // offset 12, where the pointer C0 0C leads.
             std::string r = reply_header(q, ANSWER_FLAGS, 2) + q.substr(12);
             // The alias text starts after a 2-byte owner and 10 bytes of type, class, time to
             // live and data length. For host the record begins at 22, so the alias is at 34,
             // which fits the pointer's low byte.
             const size_t alias_at = r.size() + 12;
             r += record(POINTER_TO_QUESTION, TYPE_CNAME, alias);
             r += a_record(FOUND, std::string{char(0xC0), char(alias_at)});
             return r;
         },
         true, FOUND},
        {"the response bit clear", [](auto& q) { return a_reply(q, {FOUND}, 0x0180); }, false, {}},
        {"result code 3", [](auto& q) { return a_reply(q, {FOUND}, 0x8183); }, false, {}},
        {"no A record", [](auto& q) { return a_reply(q, {}); }, false, {}},
        {"an answer count beyond the bytes",
         [](auto& q) { return a_reply(q, {}).replace(6, 2, word(1)); },
         false,
         {}},
        {"an A record cut short",
         [](auto& q) {
             std::string r = a_reply(q, {FOUND});
             // Two of the four address bytes are gone while the data length still says 4.
             return r.substr(0, r.size() - 2);
         },
         false,
         {}},
        {"a data length beyond the bytes",
         [](auto& q) {
             std::string r = a_reply(q, {FOUND});
             // The A record is last, so its length field lies just before the four address bytes,
             // six bytes from the end.
             return r.replace(r.size() - 6, 2, word(400));
         },
         false,
         {}},
        {"an owner name pointing at itself",
         [](auto& q) {
             std::string r = reply_header(q, ANSWER_FLAGS, 1) + q.substr(12);
             // The owner name begins here, and the pointer placed here gives this same offset; a
             // reader that followed pointers without a limit would not come back.
             const size_t at = r.size();
             return r + a_record(FOUND, std::string{char(0xC0), char(at)});
         },
         false,
         {}},
        {"two owner names pointing at each other",
         [](auto& q) {
             std::string r = reply_header(q, ANSWER_FLAGS, 2) + q.substr(12);
             // A record with a 2-byte owner and a 4-byte address takes 2 + 10 + 4 = 16 bytes. With
             // host the first is at 22 and the second at 38, and each names the other's offset.
             const size_t at = r.size();
             const std::string first{char(0xC0), char(at + 16)};  // the second record
             const std::string second{char(0xC0), char(at)};
             return r + a_record(FOUND, first) + a_record(FOUND, second);
         },
         false,
         {}},
        {"a chain of pointers longer than the reader follows",
         [](auto& q) {
             // Each pointer leads to the one before it, the first to the question's name.
             std::string r = reply_header(q, ANSWER_FLAGS, 1) + q.substr(12);
             size_t previous = 12;
             for (int i = 0; i <= ping::DNS_NAME_POINTERS_MAX; ++i) {
                 const size_t at = r.size();
                 r += std::string{char(0xC0), char(previous)};
                 previous = at;
             }
             return r + a_record(FOUND, std::string{char(0xC0), char(previous)});
         },
         false,
         {}},
        {"random bytes behind the identifier and flags",
         [](auto& q) {
             // The identifier and flags are right, so the reply passes those checks and the noise
             // is read as counts, names and records.
             std::string r = q.substr(0, 2) + word(ANSWER_FLAGS);
             // A fixed start value makes the bytes the same in every run, so a failure can be
             // repeated.
             uint32_t noise = 12;
             for (int i = 0; i < 500; ++i) {
                 noise = noise * 1103515245 + 12345;
                 r += static_cast<char>(noise >> 16);
             }
             return r;
         },
         false,
         {}},
        {"a pointer past the end",
         [](auto& q) { return a_reply(q, {FOUND}).replace(12 + q.size() - 12, 2, "\xC1\xFF"); },
         false,
         {}},
        {"a header cut short", [](auto& q) { return q.substr(0, 8); }, false, {}},
    };
    for (const Case& c : cases) {
        serving({{"host", c.reply}});
        // A fresh address for each row keeps an earlier success from hiding in a later result.
        IpAddress address;
        EXPECT_EQ(ping::dns_lookup("host", address), c.found) << c.what;
        EXPECT_EQ(address, c.address) << c.what;
    }
}

TEST_F(NameResolutionTest, OnlyTheReplyToTheQueryJustSentCounts) {
    uint16_t sent_id = 0;
    auto& server = serving_raw([&](const std::string&, const std::string& query) {
        // The casts keep a byte of 0x80 or more from being widened as a negative number before the
        // two are joined.
        sent_id = static_cast<uint16_t>((uint8_t(query[0]) << 8) | uint8_t(query[1]));
        std::string stray = a_reply(query, {NAME_SERVER});
        stray.replace(0, 2, word(static_cast<uint16_t>(sent_id + 1)));
        // One query meets three replies. Both strays are dropped without asking again, hence one
        // question and three receives.
        return std::vector<std::string>{stray, stray, a_reply(query, {FOUND})};
    });
    IpAddress address;
    EXPECT_TRUE(ping::dns_lookup("host", address));
    EXPECT_EQ(address, FOUND);
    EXPECT_EQ(sent_id, ping::state.dns_query_id);
    EXPECT_EQ(server.asked.size(), 1u);
    EXPECT_EQ(driver->calls_of(function::UDP_RECEIVE).size(), 3u);
}

// The answer to one candidate comes after its wait had ended, while the next candidate waits: it
// answers no query of that one and is dropped.
TEST_F(NameResolutionTest, AnAnswerAfterTheWaitIsNotTakenForTheNextCandidate) {
    ping::set_info_domain_list("d1.example");
    std::string first_query;
    const IpAddress late = IpAddress::from_octets(192, 0, 2, 66);
    auto& server = serving_raw([&](const std::string& name, const std::string& query) {
        if (name == "host.d1.example") {
            // Kept so that the next candidate can be sent an answer that carries the identifier of
            // this query.
            first_query = query;
            return std::vector<std::string>{};  // nothing within the wait
        }
        // The late reply comes first and is well formed; only its identifier tells it apart. This
        // works because each candidate's query has an identifier of its own.
        return std::vector<std::string>{a_reply(first_query, {late}), a_reply(query, {FOUND})};
    });
    IpAddress address;
    size_t position = 0;
    EXPECT_TRUE(ping::resolve_name("host", address, position));
    EXPECT_EQ(address, FOUND);
    EXPECT_EQ(server.asked, (std::vector<std::string>{"host.d1.example", "host"}));
    EXPECT_EQ(printed(), "");
}

TEST_F(NameResolutionTest, StrayRepliesDelayTheAnswerAndOnlyTheLimitEndsTheWait) {
    // A flood of replies under another identifier, and one under ours too long for the buffer,
    // before the answer: each is dropped and the answer is taken.
    auto& server = serving_raw([](const std::string&, const std::string& query) {
        std::string stray = a_reply(query, {NAME_SERVER});
        // Inverting the bits of the first byte gives a different identifier whatever the query's
        // was.
        stray[0] = static_cast<char>(~stray[0]);
        std::vector<std::string> replies(100, stray);
        // This one carries the right identifier and starts like a valid answer, so cutting it to
        // the buffer's size and reading it would give the wrong address.
        replies.insert(replies.begin() + 1,
                       a_reply(query, {NAME_SERVER}) + std::string(ping::DNS_MESSAGE_SIZE, '\0'));
        replies.push_back(a_reply(query, {FOUND}));
        return replies;
    });
    pc::manual_clock::set_time(12, 0, 0);
    IpAddress address;
    EXPECT_TRUE(ping::dns_lookup("host", address));
    EXPECT_EQ(address, FOUND);
    // 100 strays, the oversized reply and the answer make 102.
    EXPECT_EQ(driver->calls_of(function::UDP_RECEIVE).size(), 102u);

    // The same, each a second after the one before: the wait ends at its 10 s, long before the
    // answer, each receive waiting only for what is left of them.
    driver->clear_calls();
    // The second passes inside the receive, after its wait has been worked out, so the first call
    // still asks for the full 182 ticks.
    server.before_receive = [] { pc::manual_clock::advance_ms(1000); };
    IpAddress too_late;
    EXPECT_FALSE(ping::dns_lookup("host", too_late));
    std::vector<uint16_t> waits;
    for (const auto& call : driver->calls_of(function::UDP_RECEIVE)) {
        waits.push_back(call.in.dx);
    }
    // Checked with ASSERT because front() below needs at least one entry. Ten receives of a second
    // each use up the 10 s.
    ASSERT_EQ(waits.size(), 10u);
    EXPECT_EQ(waits.front(), 182);
    for (size_t i = 1; i < waits.size(); ++i) {
        // The expected wait falls by 18.2 a call, while real waits are whole ticks: the second one
        // should be 163.8, so 163 and 164 both pass.
        EXPECT_NEAR(waits[i], 182 - 18.2 * double(i), 1.0) << i;
    }
    EXPECT_EQ(too_late, IpAddress{});
}

}  // namespace
