// The address check and the update exchange on the update connection, driven through the
// stand-in driver with a name server and two web servers behind it.

#include <string>
#include <vector>

#include "dyndns/base64.h"
#include "dyndns/update_protocol.h"
#include "pc/program.h"
#include "server/configuration.h"
#include "tests/dyndns/dyndns_fixture.h"

namespace dyndns_tests {
namespace {

using dyndns::register_public_address;

constexpr std::string_view CHECK_PAGE =
    "HTTP/1.1 200 OK\r\n\r\n<html><body>Current IP Address: 5.6.7.8</body></html>";
const std::vector<std::string> CHECK_LINES = {
    "The IP-Address of checkip is: 10.0.0.2",
    "Connecting to server checkip",
};
const std::vector<std::string> UPDATE_LINES = {
    "The IP-Address of checkip is: 10.0.0.2", "Connecting to server checkip",
    "New IP address retrieved: 5.6.7.8",      "The IP-Address of members is: 10.0.0.3",
    "Connecting to server members",
};

std::vector<std::string> plus(std::vector<std::string> lines, std::vector<std::string> more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

using RegisterTest = DynDnsTest;

TEST_F(RegisterTest, EachOutcomeShowsItsMessagesAndLeavesItsAddress) {
    struct Case {
        const char* what;
        Peer check;
        std::string check_reply;
        Peer update;
        std::string update_reply;
        std::string dynip_before;
        std::string dynip_after;
        std::vector<std::string> lines;
        std::string status_message;
        bool update_contacted;
    } cases[] = {
        {"a new address registered", Peer::Answers, std::string(CHECK_PAGE), Peer::Answers,
         "good 5.6.7.8", "1.2.3.4", "5.6.7.8",
         plus(UPDATE_LINES, {"Server members sent : good 5.6.7.8"}), "New IP address: 5.6.7.8",
         true},
        {"an address the service had", Peer::Answers, std::string(CHECK_PAGE), Peer::Answers,
         "nochg 5.6.7.8", "1.2.3.4", "5.6.7.8",
         plus(UPDATE_LINES, {"Server members sent : nochg 5.6.7.8"}), "New IP address: 5.6.7.8",
         true},
        {"the registration refused", Peer::Answers, std::string(CHECK_PAGE), Peer::Answers,
         "badauth", "1.2.3.4", "", plus(UPDATE_LINES, {"Server members sent : badauth"}),
         "Error registering IP address with service.test", true},
        {"no change", Peer::Answers, std::string(CHECK_PAGE), Peer::Answers, "", "5.6.7.8",
         "5.6.7.8", plus(CHECK_LINES, {"New IP address retrieved: 5.6.7.8"}),
         "No change in IP address 5.6.7.8", false},
        {"no marker in the check reply", Peer::Answers, "<html>busy</html>", Peer::Answers, "",
         "1.2.3.4", "", plus(CHECK_LINES, {"New IP address could not be retrieved - exit"}), "",
         false},
        {"text after the address", Peer::Answers, "Address: 5.6.7.8 via proxy<", Peer::Answers, "",
         "1.2.3.4", "", plus(CHECK_LINES, {"New IP address could not be retrieved - exit"}), "",
         false},
        {"no connection to the check server", Peer::NeverConnects, "", Peer::Answers, "", "1.2.3.4",
         "1.2.3.4", plus(CHECK_LINES, {"No reply from server "}), "", false},
        {"no reply from the check server", Peer::NeverAnswers, "", Peer::Answers, "", "1.2.3.4",
         "1.2.3.4", plus(CHECK_LINES, {"No reply from server "}), "", false},
        {"the check server gone", Peer::EndsBeforeData, "", Peer::Answers, "", "1.2.3.4", "1.2.3.4",
         plus(CHECK_LINES, {"Server checkip has disconnected"}), "", false},
        {"no connection to the update server", Peer::Answers, std::string(CHECK_PAGE),
         Peer::NeverConnects, "", "1.2.3.4", "1.2.3.4",
         plus(UPDATE_LINES, {"No reply from server "}), "", true},
        {"no reply from the update server", Peer::Answers, std::string(CHECK_PAGE),
         Peer::NeverAnswers, "", "1.2.3.4", "1.2.3.4",
         plus(UPDATE_LINES, {"No reply from server "}), "", true},
        {"the update server gone", Peer::Answers, std::string(CHECK_PAGE), Peer::EndsBeforeData, "",
         "1.2.3.4", "1.2.3.4", plus(UPDATE_LINES, {"Server members has disconnected"}), "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lines_.clear();
        pc::console::clear_screen();
        driver_->clear_calls();
        check_server() = {c.check, c.check_reply};
        update_server() = {c.update, c.update_reply};
        settings.dynip = c.dynip_before;

        register_public_address();

        EXPECT_EQ(settings.dynip, c.dynip_after);
        EXPECT_EQ(lines_, c.lines);
        EXPECT_EQ(status_message(), c.status_message);
        EXPECT_EQ(update_server().opens.size(), c.update_contacted ? 1u : 0u);
        EXPECT_EQ(check_server().opens.size(), 1u);
    }
}

TEST_F(RegisterTest, BothRequestsGoOutOnConnectionZeroAsTheServicesExpectThem) {
    check_server() = {Peer::Answers, std::string(CHECK_PAGE)};
    update_server() = {Peer::Answers, "good 5.6.7.8"};
    settings.dynip = "1.2.3.4";
    settings.mydomain = "home.example";
    settings.userpw = "me:secret";

    register_public_address();

    EXPECT_EQ(queried_names_, (std::vector<std::string>{"checkip.test", "members.test"}));
    ASSERT_EQ(check_server().opens.size(), 1u);
    ASSERT_EQ(update_server().opens.size(), 1u);
    for (const auto& [open, wait_limit] :
         {std::pair{check_server().opens[0], 30}, std::pair{update_server().opens[0], 20}}) {
        EXPECT_EQ(open.bx, 0) << "any local port";
        EXPECT_EQ(open.cx, 80);
        EXPECT_EQ(open.dx, wait_limit);
    }
    EXPECT_EQ(netclient::session_slots[0].handle,
              driver_->calls_of(function::TCP_OPEN).back().out.bx);
    EXPECT_EQ(check_server().requests,
              std::vector<std::string>{"GET http://checkip.test/ HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(update_server().requests,
              std::vector<std::string>{
                  dyndns::update_request("home.example", "5.6.7.8", "members.test", "me:secret")});
    // The check connection is closed at once; the update connection is left for the caller.
    EXPECT_EQ(calls_of(function::TCP_CLOSE), 1u);
    EXPECT_EQ(dyndns::public_address, "5.6.7.8");
}

TEST_F(RegisterTest, TheCredentialIsNeverShownEvenWhenTheServiceEchoesIt) {
    settings.userpw = "me:secret";
    const std::string encoded = dyndns::base64_encode(settings.userpw);
    check_server() = {Peer::Answers, std::string(CHECK_PAGE)};
    update_server() = {Peer::Answers, "badauth for me:secret (" + encoded + ")"};
    settings.dynip = "1.2.3.4";

    register_public_address();

    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back(), "Server members sent : badauth for [redacted] ([redacted])");
    for (int row = 1; row <= 25; ++row) {
        EXPECT_EQ(pc::console::row_text(row).find("secret"), std::string::npos) << row;
        EXPECT_EQ(pc::console::row_text(row).find(encoded), std::string::npos) << row;
    }
}

TEST_F(RegisterTest, AbandonedExchangesCloseEveryHandleAfterFifteenSeconds) {
    check_server() = {Peer::NeverAnswers, ""};
    settings.dynip = "1.2.3.4";
    const uint32_t start = pc::bios_tick_count();

    register_public_address();

    const double waited_s = (pc::bios_tick_count() - start) / pc::TICKS_PER_SECOND;
    EXPECT_GE(waited_s, 15.0);
    EXPECT_LT(waited_s, 16.0);
    EXPECT_EQ(handles_closed(function::UDP_CLOSE).size(), 1u + 8u);  // the lookup's, then 0 to 7
    // Connection 0 is the only one that was open; the others never had a handle.
    EXPECT_EQ(handles_closed(function::TCP_CLOSE),
              (std::vector<uint16_t>{100, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(RegisterTest, AWaitBegunBeforeMidnightEndsFifteenSecondsLater) {
    pc::manual_clock::set_time(23, 59, 55);
    check_server() = {Peer::NeverConnects, ""};

    register_public_address();

    EXPECT_EQ(lines_.back(), "No reply from server ");
    const double after_midnight_s = pc::bios_tick_count() / pc::TICKS_PER_SECOND;
    EXPECT_GT(after_midnight_s, 9.0);
    EXPECT_LT(after_midnight_s, 11.5);
}

TEST_F(RegisterTest, ARefusedOpenEndsTheProgramWithTheErrorsName) {
    open_error_ = 3;
    EXPECT_THROW(register_public_address(), pc::ProgramExit);
    EXPECT_EQ(lines_, (std::vector<std::string>{"The IP-Address of checkip is: 10.0.0.2",
                                                "TCP_ERROR: TCP_NoHandles"}));
}

TEST_F(RegisterTest, StatusMessagesClearTheirPartOfTheBottomRowAndLeaveTheCursor) {
    pc::console::goto_xy(1, 25);
    pc::console::write(std::string(79, 'x'));
    pc::console::goto_xy(7, 9);

    dyndns::show_status_message("short");

    EXPECT_EQ(pc::console::row_text(25), std::string(29, 'x') + "short" + std::string(46, ' '));
    EXPECT_EQ(pc::console::where_x(), 7);
    EXPECT_EQ(pc::console::where_y(), 9);
    dyndns::show_status_message(std::string(60, 'y'));
    EXPECT_EQ(pc::console::row_text(25), std::string(29, 'x') + std::string(50, 'y') + " ");
    EXPECT_EQ(pc::console::row_text(1).substr(0, 5), "     ") << "nothing scrolled";
}

}  // namespace
}  // namespace dyndns_tests
