// The ping program: the echo request bytes, the reply and ICMP lines, the period keys, and whole
// runs against a stand-in driver that answers echoes on the manual clock.

#include "ping/ping_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "driverapi/driver_interface.h"
#include "pc/bios.h"
#include "pc/keyboard.h"
#include "pc/memory.h"
#include "pc/program.h"
#include "ping/checksum.h"
#include "ping/timing.h"
#include "tests/ping/ping_fixture.h"

namespace {

namespace function = driverapi::function;
namespace layout = driverapi::driver_info;
using driverapi::IpAddress;
using driverapi::Registers;
using testing_support::Answer;

// Eight characters as text, so the reply and ICMP lines below pad it with seven blanks to a column
// of 15.
const IpAddress DESTINATION = IpAddress::from_octets(10, 1, 2, 3);
const IpAddress LOCAL = IpAddress::from_octets(10, 1, 2, 99);
const std::string BANNER_LINE = "PING - ICMP echo utility\r\n";

std::vector<uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// An ICMP message: type, code, checksum bytes, identifier bytes, sequence bytes.
std::vector<uint8_t> icmp_message(uint8_t type, uint8_t code, uint8_t c0, uint8_t c1, uint8_t i0,
                                  uint8_t i1, uint8_t s0, uint8_t s1) {
    // 8 header bytes and 20 data bytes of 0x55, the same size and filler that a request with 20
    // data bytes has.
    std::vector<uint8_t> message(28, 0x55);
    const std::array<uint8_t, 8> head{type, code, c0, c1, i0, i1, s0, s1};
    std::copy(head.begin(), head.end(), message.begin());
    return message;
}

// An echo reply whose identifier field is this stamp, low byte first, as ping wrote it.
std::vector<uint8_t> echo_reply(uint16_t sequence, uint16_t stamp) {
    // The two fields differ in byte order: sequence 7 with stamp 0x1234 gives the bytes 34 12 00
    // 07. The checksum stays zero, and the tests still expect the line to be shown.
    return icmp_message(0, 0, 0, 0, uint8_t(stamp & 0xFF), uint8_t(stamp >> 8),
                        uint8_t(sequence >> 8), uint8_t(sequence & 0xFF));
}

class PingProgramTest : public PingTest {
  protected:
    // The driver has to be located before ipopen can open the session whose handle the sends use.
    // Clearing the calls afterwards leaves the log to the test's own calls, so index 0 is the
    // first send of the test.
    void SetUp() override {
        pc::manual_clock::set_time(12, 0, 0);
        located_driver().set_info_address(layout::LOCAL_ADDRESS, LOCAL);
        ping::state.destination = DESTINATION;
        ASSERT_TRUE(ping::ipopen(DESTINATION, 1, ping::state.icmp_session));
        driver->clear_calls();
    }

    // The subtraction is done on the full tick count and the cast then keeps the low 16 bits, the
    // width of the identifier field that carries the stamp.
    uint16_t stamp_ticks_ago(uint32_t ticks) {
        return static_cast<uint16_t>(ping::clock_ticks() - ticks);
    }
};

TEST_F(PingProgramTest, TheEchoRequestBytes) {
    // The arguments are sequence, stamp and number of data bytes.
    ping::send_echo_request(7, 0x1234, 20);
    auto sends = driver->calls_of(function::IP_SEND);
    ASSERT_EQ(sends.size(), 1u);
    const std::string& sent = sends[0].buffer_in;
    ASSERT_EQ(sent.size(), 28u);
    // Type 8 and code 0. The explicit length is needed because the literal contains a zero byte,
    // at which a plain C string would end.
    EXPECT_EQ(sent.substr(0, 2), std::string("\x08\x00", 2));
    EXPECT_EQ(sent.substr(4, 4), std::string("\x34\x12\x00\x07", 4));
    EXPECT_EQ(sent.substr(8), std::string(20, '\x55'));
    // A sum over the message with its own checksum field included comes out as 0 when that field
    // is right.
    EXPECT_EQ(ping::internet_checksum(0, bytes_of(sent)), 0);
    // The registers of the send: CX is the whole message, 8 + 20 bytes, SI repeats the sequence
    // number and BX is the handle that SetUp's ipopen stored.
    EXPECT_EQ(sends[0].in.cx, 28);
    EXPECT_EQ(sends[0].in.bp, 0);
    EXPECT_EQ(sends[0].in.si, 7);
    EXPECT_EQ(sends[0].in.bx, ping::state.icmp_session.handle);
    EXPECT_EQ(printed(), "");
}

TEST_F(PingProgramTest, OddDataHasAZeroByteInsideTheChecksumOutsideTheLength) {
    // Filling the buffer with 0xEE first proves that the zero found at index 29 was written by the
    // send and was not there before.
    ping::state.echo_message.fill(0xEE);
    ping::send_echo_request(1, 0xABCD, 21);
    const std::string sent = driver->calls_of(function::IP_SEND)[0].buffer_in;
    ASSERT_EQ(sent.size(), 29u);
    EXPECT_EQ(ping::state.echo_message[29], 0);
    // The checksum works on 16-bit words, so the 29 bytes sent are summed with one zero byte after
    // them, which makes 30.
    EXPECT_EQ(ping::internet_checksum(0, bytes_of(sent + '\0')), 0);

    ping::send_echo_request(2, 0, 2000);  // capped
    EXPECT_EQ(driver->calls_of(function::IP_SEND)[1].in.cx, 8 + 1024);
}

TEST_F(PingProgramTest, ARefusedSendIsReported) {
    driver->script(function::IP_SEND, Answer{.dl = 6});
    ping::send_echo_request(1, 0, 20);
    EXPECT_EQ(printed(), "ICMP - transmit error\r\n");
}

TEST_F(PingProgramTest, TheReplyLineOfTheExample) {
    // The expected number equals the reply's, so no line break comes before the reply line.
    ping::state.expected_sequence = 7;
    ping::show_icmp_message(echo_reply(7, stamp_ticks_ago(2)), DESTINATION, LOCAL);
    // Columns: address 15 wide, sequence 5, round trip 10 with three decimals, period 5. Two ticks
    // at about 18.2 a second are 0.110 s. The line ends in a carriage return alone, so the next
    // reply overwrites it.
    EXPECT_EQ(printed(), "10.1.2.3" + std::string(7, ' ') + "id=" + std::string(4, ' ') + "7" +
                             " rtt = " + std::string(5, ' ') + "0.110" + " period = " + " " +
                             "1000" + "\r");
    EXPECT_EQ(ping::state.expected_sequence, 8);
}

TEST_F(PingProgramTest, ASequenceGapKeepsTheLineShownSoFar) {
    // With 8 expected and 10 received, a line break comes first so that the last line stays
    // readable; the next expected number is then 10 + 1, not 8 + 1.
    ping::state.expected_sequence = 8;
    ping::state.shown_period = 27;
    ping::show_icmp_message(echo_reply(10, stamp_ticks_ago(0)), DESTINATION, LOCAL);
    EXPECT_EQ(printed(), "\r\n10.1.2.3       id=   10 rtt =      0.000 period =    27\r");
    EXPECT_EQ(ping::state.expected_sequence, 11);
    // The reply's address is not shown: the destination is.
    ping::show_icmp_message(echo_reply(11, stamp_ticks_ago(1)), LOCAL, LOCAL);
    EXPECT_EQ(printed(), "10.1.2.3       id=   11 rtt =      0.055 period =    27\r");
    // Sequence numbers wrap.
    ping::state.expected_sequence = 65535;
    ping::show_icmp_message(echo_reply(65535, stamp_ticks_ago(0)), DESTINATION, LOCAL);
    // 65535 + 1 does not fit in 16 bits and becomes 0.
    EXPECT_EQ(ping::state.expected_sequence, 0);
}

TEST_F(PingProgramTest, TheRoundTripTimeAcrossMidnight) {
    // One second before midnight; advancing 1000 ms lands on midnight, where the tick count starts
    // again, so the stamp is larger than the count it is compared with.
    pc::manual_clock::set_time(23, 59, 59);
    const auto stamp = static_cast<uint16_t>(ping::clock_ticks());
    pc::manual_clock::advance_ms(1000);
    ping::show_icmp_message(echo_reply(1, stamp), DESTINATION, LOCAL);
    const std::string line = printed();
    const size_t rtt_at = line.find("rtt = ");
    // Has to stop the test here: npos + 6 would wrap round to 5 and the number would be read from
    // the wrong place.
    ASSERT_NE(rtt_at, std::string::npos) << line;
    // Within the tick the reading can be off by; the count restarting would make it hours.
    EXPECT_NEAR(std::stod(line.substr(rtt_at + 6, 10)), 1.0, 1.5 / pc::ROUNDED_TICKS_PER_SECOND);
}

// Messages other than echo replies get a line of type, code, checksum in hexadecimal, identifier
// and sequence. It ends in a full line break, so it is not overwritten, and the expected sequence
// number stays as it was.
TEST_F(PingProgramTest, TheIcmpLineOfTheExample) {
    ping::state.expected_sequence = 5;
    ping::show_icmp_message(icmp_message(3, 1, 0xFC, 0xFD, 0, 0, 0, 0), DESTINATION, LOCAL);
    EXPECT_EQ(printed(), "ICMP 10.1.2.3       10.1.2.99       3 1 FDFC 0 0 \r\n");
    EXPECT_EQ(ping::state.expected_sequence, 5);
    // Fields high byte first; addresses of 15 characters run together.
    ping::show_icmp_message(icmp_message(11, 0, 0xA1, 0x3C, 1, 2, 3, 4),
                            IpAddress::from_octets(255, 255, 255, 255),
                            IpAddress::from_octets(100, 100, 100, 100));
    // The checksum bytes A1 3C are shown low byte first as 3CA1, while the identifier bytes 1 2
    // give 1 * 256 + 2 = 258 and the sequence bytes 3 4 give 772.
    EXPECT_EQ(printed(), "ICMP 255.255.255.255100.100.100.100 11 0 3CA1 258 772 \r\n");
}

// Uses no fixture, so it resets ping's shared state itself, before, between and after the two runs
// of key presses.
TEST(PeriodTest, PlusAndMinusStepByTheEighthRootOfTwo) {
    ping::reset_ping_state();
    std::vector<uint16_t> shown;
    for (int press = 0; press < 25; ++press) {
        ping::change_period('+');
        shown.push_back(ping::state.shown_period);
    }
    // From 1000 the first press gives 1000 * 2^(1/8) = 1090.5, shown as 1091, and the eighth gives
    // exactly double.
    const std::vector<uint16_t> first_octave{1091, 1189, 1297, 1414, 1542, 1682, 1834, 2000};
    EXPECT_EQ(std::vector<uint16_t>(shown.begin(), shown.begin() + 8), first_octave);
    // Press 18 shows 4757, still below 5000, so press 19 may step once more to 5187; from there on
    // plus has no effect.
    EXPECT_EQ(shown[18], 5187);  // the first period at or above 5000
    EXPECT_EQ(shown[24], 5187);
    EXPECT_EQ(shown[17], 4757);

    ping::reset_ping_state();
    int presses = 0;
    // The loop tests the unrounded period: 71 presses leave 2.13 and the 72nd 1.95, though both
    // are shown as 2. The bound of 100 ends the loop should the period stop falling too early.
    for (; presses < 100 && ping::state.period > 2.0; ++presses) {
        ping::change_period('-');
    }
    EXPECT_EQ(presses, 72);
    EXPECT_EQ(ping::state.shown_period, 2);
    ping::change_period('-');
    EXPECT_EQ(ping::state.shown_period, 2);
    ping::change_period('x');
    EXPECT_EQ(ping::state.shown_period, 2);
    ping::change_period('+');
    EXPECT_EQ(ping::state.shown_period, 2);  // 2.13
    ping::reset_ping_state();
}

// A whole run of the program: the stand-in answers each echo request after `reply_ticks`
// (except those of `dropped` sequences), every poll moves the clock a tick, and keys are pushed
// at the polls the test names.
class PingRunTest : public PingTest {
  protected:
    // Installs no driver, because one test needs a machine without it; the others call
    // driver.emplace() themselves.
    void SetUp() override { pc::manual_clock::set_time(12, 0, 0); }

    // Needs the driver to exist already. The handlers form a chain: a send queues a reply, the
    // status call reports its size once it is due, and the receive call hands it over.
    void answer_echoes() {
        driver->on_call(function::IP_SEND, [this](Registers& regs) {
            const std::string request(pc::text_at({regs.es, regs.di}, regs.cx));
            const auto sequence = uint16_t((uint8_t(request[6]) << 8) | uint8_t(request[7]));
            sent_sequences.push_back(sequence);
            // A dropped sequence is still recorded as sent, but nothing is queued for it.
            if (!dropped.contains(sequence)) {
                std::string reply = request;
                // The reply is the request with type 0 in place of 8, so stamp, sequence and data
                // come back unchanged; the checksum is not computed again.
                reply[0] = 0;
                replies.push_back({pc::bios_tick_count() + reply_ticks, reply});
            }
            regs.set_dl(0);
        });
        driver->on_call(function::IP_STATUS, [this](Registers& regs) {
            driver->default_answer(regs);
            // Looking at the front is enough: replies are queued in sending order with the same
            // delay, so the front one is due first. AX overrides what the default answer put
            // there.
            if (!replies.empty() && replies.front().due <= pc::bios_tick_count()) {
                regs.ax = static_cast<uint16_t>(replies.front().bytes.size());
            }
        });
        // Expects a queued reply, so ping must have seen a size from the status call first. The
        // reply is taken off the queue before the failure branch; otherwise a failed receive would
        // be offered again at the next status call.
        driver->on_call(function::IP_RECEIVE, [this](Registers& regs) {
            const std::string bytes = replies.front().bytes;
            replies.pop_front();
            if (fail_receives) {
                regs.ax = 0;
                regs.set_dl(driverapi::dl_code(driverapi::ErrorCode::BadSession));
                return;
            }
            pc::write_text({regs.es, regs.di}, bytes);
            regs.ax = static_cast<uint16_t>(bytes.size());
            regs.set_dl(0);
        });
        // Polls are counted from 1. Keys go in before the clock moves, so keys set for poll 5 are
        // there when that poll returns.
        driver->on_call(function::POLL, [this](Registers& regs) {
            ++polls;
            if (auto keys = keys_at_poll.find(polls); keys != keys_at_poll.end()) {
                pc::push_keys(keys->second);
            }
            pc::manual_clock::advance_ticks(1);
            regs.set_dl(0);
        });
    }

    int run(std::vector<std::string> parameters) {
        return pc::run_program(ping::ping_main, parameters);
    }

    struct Reply {
        uint32_t due;
        std::string bytes;
    };
    // Two ticks show as 0.110 s in the reply lines.
    uint32_t reply_ticks = 2;
    std::set<uint16_t> dropped;
    bool fail_receives = false;
    std::deque<Reply> replies;
    std::vector<uint16_t> sent_sequences;
    std::map<int, std::string> keys_at_poll;
    int polls = 0;
};

// The driver is present so that its empty call log proves that the usage comes before any contact
// with it.
TEST_F(PingRunTest, WithoutParametersOnlyTheUsage) {
    driver.emplace();
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(printed(), BANNER_LINE + "Usage: ping <host>\r\n");
    EXPECT_TRUE(driver->calls().empty());
}

TEST_F(PingRunTest, WithoutDriverTheMessage) {
    EXPECT_EQ(run({"10.1.2.3"}), 0);
    EXPECT_EQ(printed(), BANNER_LINE + "Error - TCP not loaded\r\n");
}

TEST_F(PingRunTest, RepliesRewriteOneLineUntilEsc) {
    driver.emplace();
    answer_echoes();
    // The third period's wait: ESC.
    keys_at_poll[18 * 2 + 5] = "\x1b";
    EXPECT_EQ(run({"10.1.2.3"}), 0);
    const std::string line = "10.1.2.3       id=    %d rtt =      0.110 period =  1000\r";
    std::string expected = BANNER_LINE + "Trying 10.1.2.3\r\n";
    for (int sequence = 1; sequence <= 3; ++sequence) {
        std::string reply = line;
        reply.replace(reply.find("%d"), 2, std::to_string(sequence));
        expected += reply;
    }
    // Leaving by ESC adds the line break that the last reply line lacks.
    EXPECT_EQ(printed(), expected + "\r\n");
    EXPECT_EQ(sent_sequences, (std::vector<uint16_t>{1, 2, 3}));
    const auto opens = driver->calls_of(function::IP_OPEN);
    ASSERT_EQ(opens.size(), 1u);
    // 1 is the IP protocol number of ICMP.
    EXPECT_EQ(opens[0].in.bx, 1);
    EXPECT_EQ(IpAddress::from_words(opens[0].in.di, opens[0].in.si), DESTINATION);
    const auto closes = driver->calls_of(function::IP_CLOSE);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].in.bx, opens[0].out.bx);
    // One poll per pass of the wait, 18 ticks a period.
    EXPECT_EQ(polls, 18 * 2 + 5);
}

TEST_F(PingRunTest, AMissingReplyStartsANewLine) {
    driver.emplace();
    answer_echoes();
    dropped = {2};
    keys_at_poll[18 * 2 + 5] = "\x1b";
    run({"10.1.2.3"});
    const std::string text = printed();
    EXPECT_NE(text.find("id=    1 rtt =      0.110 period =  1000\r\r\n10.1.2.3       id=    3"),
              std::string::npos)
        << text;
}

TEST_F(PingRunTest, AFailedReceiveShowsNothing) {
    driver.emplace();
    answer_echoes();
    fail_receives = true;
    keys_at_poll[18 + 5] = "\x1b";
    run({"10.1.2.3"});
    EXPECT_EQ(printed(), BANNER_LINE + "Trying 10.1.2.3\r\n\r\n");
    // One receive for each of the two requests: a failed one is not tried again.
    EXPECT_EQ(driver->calls_of(function::IP_RECEIVE).size(), 2u);
}

TEST_F(PingRunTest, EscFollowedByAnotherKeyGoesOn) {
    driver.emplace();
    answer_echoes();
    // An ESC with another key behind it does not end the run, and the plus still counts, raising
    // the period to 1091. At poll 20 the minus takes it back to 1000 and the ESC, now the last
    // key, ends the run.
    keys_at_poll[5] = "\x1b+";
    keys_at_poll[20] = "-\x1b";
    run({"10.1.2.3"});
    const std::string text = printed();
    // Key presses end the wait at once: the second request goes out after 5 polls.
    EXPECT_EQ(sent_sequences, (std::vector<uint16_t>{1, 2}));
    EXPECT_NE(text.find("id=    2 rtt =      0.110 period =  1091\r"), std::string::npos) << text;
    EXPECT_EQ(ping::state.shown_period, 1000);
}

TEST_F(PingRunTest, OnlySettingsAndNoNameServer) {
    driver.emplace();
    answer_echoes();
    // The refused open ends the run before any echo is sent, and with no session opened there is
    // nothing to close.
    driver->script(function::IP_OPEN, Answer{.dl = 7});
    EXPECT_EQ(run({"-d", "-domain=lab.example", "-mss=100"}), 0);
    EXPECT_EQ(printed(), BANNER_LINE + "Error - unable to locate \r\nTrying 0.0.0.0\r\n" +
                             "Error - the ICMP session could not be opened\r\n");
    EXPECT_TRUE(driver->calls_of(function::UDP_OPEN).empty());
    EXPECT_TRUE(driver->calls_of(function::IP_CLOSE).empty());
    EXPECT_TRUE(sent_sequences.empty());
    // The settings count for the run: they are in the driver's block too.
    ping::state.current_driver_info = driver->info_block();
    EXPECT_EQ(ping::info_word(layout::FLAGS), 0x0099);
    EXPECT_EQ(ping::info_word(layout::MSS), 100);
    EXPECT_EQ(ping::info_domain_list(), "lab.example");
}

TEST_F(PingRunTest, ANameServerGivenAsOptionIsAskedAndAPortIgnored) {
    driver.emplace();
    answer_echoes();
    keys_at_poll[1] = "\x1b";
    run({"-dns=10.0.0.53", "host:7"});
    const auto opens = driver->calls_of(function::UDP_OPEN);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(IpAddress::from_words(opens[0].in.di, opens[0].in.si),
              IpAddress::from_octets(10, 0, 0, 53));
    EXPECT_EQ(printed(), BANNER_LINE + "Error - unable to locate host\r\nTrying 0.0.0.0\r\n\r\n");
}

}  // namespace
