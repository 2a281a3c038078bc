// The status screen read back from the video buffer, and the request log.

#include "server/status_screen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "pc/bios.h"
#include "pc/console.h"
#include "pc/dos_files.h"
#include "pc/machine.h"
#include "server/configuration.h"
#include "server/connection_state.h"
#include "server/request_log.h"
#include "server/request_state.h"
#include "server/server_state.h"
#include "tests/support/temp_folder.h"

namespace {

namespace console = pc::console;

const std::string BAR(1, '\xB3');  // code 179
const std::string TOP_RULE = std::string(1, '\xDA') + std::string(28, '\xC4');
const std::string TOP_RULE_END = std::string(28, '\xC4') + std::string(1, '\xBF');

constexpr uint8_t GREY_ON_BLACK = 0x07;
constexpr uint8_t BLACK_ON_GREY = 0x70;
constexpr uint8_t GREY_ON_BLUE = 0x17;
constexpr uint8_t WHITE_ON_BLUE = 0x1F;

// The row's code page 437 bytes, all 80 of them.
std::string row_bytes(int row) {
    std::string bytes;
    for (int column = 1; column <= console::COLUMNS; ++column) {
        bytes += static_cast<char>(console::char_at(column, row));
    }
    return bytes;
}

std::string padded(std::string text, size_t width = console::COLUMNS) {
    text.resize(width, ' ');
    return text;
}

void expect_attributes(int row, int first, int last, uint8_t attribute) {
    for (int column = first; column <= last; ++column) {
        ASSERT_EQ(console::attribute_at(column, row), attribute)
            << "row " << row << " column " << column;
    }
}

class StatusScreenTest : public ::testing::Test {
  protected:
    StatusScreenTest() : machine_(pc::BootOptions::for_tests()) {}

    void SetUp() override {
        reset_server_state();
        pc::manual_clock::set_time(12, 34, 56);
        connections::peer_address = driverapi::IpAddress::from_octets(10, 1, 2, 3);
        connections::current_connection = 2;
        connections::local_address_text = "10.0.0.5";
        connections::netmask_text = "255.0.0.0";
        connections::gateway_text = "10.0.0.1";
    }

    void TearDown() override { reset_server_state(); }

    // Shows one request line.
    void show_request(std::string host, std::string path, uint32_t size) {
        request::request_host = std::move(host);
        request::request_path = std::move(path);
        request::response_size = size;
        show_status();
    }

    std::string open_log() {
        log_directory_.emplace("status-screen-log");
        const std::string path = (*log_directory_ / "zarvo.log").string();
        request_log::log_file = pc::dos::open_file(path, pc::dos::OpenMode::Append);
        EXPECT_TRUE(request_log::log_file.has_value());
        settings::logfile = 1;
        return path;
    }

    std::string read_log(const std::string& path) {
        pc::dos::close_file(*request_log::log_file);
        request_log::log_file.reset();
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    pc::Machine machine_;
    std::optional<testing_support::TempFolder> log_directory_;
};

TEST_F(StatusScreenTest, FrameRowsAndColours) {
    console::goto_xy(10, 12);
    console::write("left over");
    draw_screen_frame();

    EXPECT_EQ(row_bytes(1), padded(""));
    expect_attributes(1, 1, 80, BLACK_ON_GREY);

    EXPECT_EQ(row_bytes(2), TOP_RULE + std::string(SCREEN_TITLE) + TOP_RULE_END);
    expect_attributes(2, 1, 29, GREY_ON_BLACK);
    expect_attributes(2, 30, 51, BLACK_ON_GREY);
    expect_attributes(2, 52, 80, GREY_ON_BLACK);

    for (int row = 3; row <= 24; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(row_bytes(row), BAR + std::string(78, ' ') + BAR);
        expect_attributes(row, 1, 80, GREY_ON_BLUE);
    }
    EXPECT_EQ(row_bytes(25), padded(""));
    expect_attributes(25, 1, 80, BLACK_ON_GREY);
}

TEST_F(StatusScreenTest, StartUpStatusRepaintsTheFixedRowsOnly) {
    draw_screen_frame();
    screen::status_row = 4;
    screen::status_column = 1;
    show_status();

    EXPECT_EQ(row_bytes(1), padded(" IP:10.0.0.5  NETMASK: 255.0.0.0  GATEWAY: 10.0.0.1  Port:80"));
    expect_attributes(1, 1, 80, BLACK_ON_GREY);
    EXPECT_EQ(row_bytes(2), TOP_RULE + std::string(SCREEN_TITLE) + TOP_RULE_END);
    EXPECT_EQ(row_bytes(3), BAR + padded(std::string(COLUMN_HEADINGS), 78) + BAR);
    expect_attributes(3, 1, 1, GREY_ON_BLUE);
    expect_attributes(3, 2, 79, WHITE_ON_BLUE);
    expect_attributes(3, 80, 80, GREY_ON_BLUE);
    EXPECT_EQ(row_bytes(4), BAR + std::string(78, ' ') + BAR);
    EXPECT_EQ(row_bytes(25), padded(std::string(BOTTOM_BAR_TEXT)));
    expect_attributes(25, 1, 80, BLACK_ON_GREY);
    EXPECT_EQ(screen::request_counter, 0);
    EXPECT_EQ(console::where_y(), 4);
    EXPECT_EQ(console::where_x(), 1);
}

TEST_F(StatusScreenTest, AddressLineWithoutALocalAddressAndBarWithADomain) {
    connections::local_address_text.clear();
    settings::mydomain = "home.dyn.test";
    settings::dynip = "1.2.3.4";
    show_status();
    EXPECT_EQ(row_bytes(1), padded(" NETMASK: 255.0.0.0  GATEWAY: 10.0.0.1  Port:80"));
    EXPECT_EQ(row_bytes(25),
              padded(std::string(BOTTOM_BAR_TEXT) + " " + BAR + " home.dyn.test = 1.2.3.4"));
}

TEST_F(StatusScreenTest, RequestLineFields) {
    struct Case {
        uint16_t counter_before;
        std::string host, path;
        uint32_t size;
        std::string expected;
    };
    const std::string time_and_connection = " 12:34:56  2 10.1.2.3 ";
    const Case cases[] = {
        {0, "abc", "INDEX.HTM", 0,
         BAR + "   1" + time_and_connection + "abc             " + "       0 INDEX.HTM"},
        {9, "twenty.chars.host.xy", "WWW\\A.HTM", 12345678,
         BAR + "  10" + time_and_connection + "twenty.chars.ho " + " 12345678 WWW\\A.HTM"},
        {99, "h", "WWW\\VERY\\LONG\\PATH\\NAME.HTM", 1,
         BAR + " 100" + time_and_connection + "h               " +
             "       1 WWW\\VERY\\LONG\\PATH\\NAM"},
        {999, "", "X.GIF", 123456789,
         BAR + " 1000" + time_and_connection + "                " + " 123456789 X.GIF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        draw_screen_frame();
        screen::request_counter = c.counter_before;
        screen::status_row = 4;
        screen::status_column = 1;
        show_request(c.host, c.path, c.size);
        EXPECT_EQ(row_bytes(4).substr(0, c.expected.size() + 1), c.expected + " ");
        EXPECT_EQ(screen::request_counter, c.counter_before + 1);
        EXPECT_TRUE(request::request_host.empty());
        EXPECT_TRUE(request::request_path.empty());
        EXPECT_EQ(screen::status_row, 5);
        EXPECT_EQ(screen::status_column, 1);
    }
}

TEST_F(StatusScreenTest, FirstLineClearsStartUpOutputAndStartsOnRowFour) {
    console::goto_xy(1, 9);
    console::write_line("No zarvo.cfg file found");
    screen::status_row = 10;
    show_request("abc", "INDEX.HTM", 5);
    EXPECT_EQ(row_bytes(9), BAR + std::string(78, ' ') + BAR);
    EXPECT_EQ(row_bytes(4).substr(0, 5), BAR + "   1");
    EXPECT_EQ(screen::status_row, 5);
}

TEST_F(StatusScreenTest, CounterWrapsAt9999AndTheNextLineStartsAFreshScreen) {
    draw_screen_frame();
    screen::request_counter = 9998;
    screen::status_row = 12;
    show_request("abc", "A.HTM", 5);
    EXPECT_EQ(row_bytes(12).substr(0, 5), BAR + "   0");
    EXPECT_EQ(screen::request_counter, 0);

    show_request("abc", "B.HTM", 5);
    EXPECT_EQ(row_bytes(4).substr(0, 5), BAR + "   1");
    EXPECT_EQ(row_bytes(12), BAR + std::string(78, ' ') + BAR);
    EXPECT_EQ(screen::request_counter, 1);
}

TEST_F(StatusScreenTest, LinesScrollAtTheBottomKeepingTheFrame) {
    show_request("abc", "FIRST.HTM", 1);
    for (int line = 2; line <= 23; ++line) {
        show_request("abc", "N.HTM", 1);
    }
    // 23 lines: rows 4 to 24 took 21, two more scrolled the screen up by two rows.
    EXPECT_EQ(row_bytes(4).substr(0, 5), BAR + "   3");
    EXPECT_EQ(row_bytes(24).substr(0, 5), BAR + "  23");
    EXPECT_EQ(row_bytes(24).substr(79), BAR);
    EXPECT_EQ(row_bytes(23).substr(79), BAR);
    EXPECT_EQ(row_bytes(2), TOP_RULE + std::string(SCREEN_TITLE) + TOP_RULE_END);
    EXPECT_EQ(row_bytes(3), BAR + padded(std::string(COLUMN_HEADINGS), 78) + BAR);
    EXPECT_EQ(row_bytes(25), padded(std::string(BOTTOM_BAR_TEXT)));
    EXPECT_EQ(screen::status_row, 25);
}

TEST_F(StatusScreenTest, OutsideBytesCannotMoveTheCursorAndAreEscapedInTheLog) {
    const std::string path = open_log();
    draw_screen_frame();
    screen::request_counter = 1;
    screen::status_row = 4;
    show_request("a\nb\rc\bd\ae", "X.HTM", 1);
    EXPECT_EQ(row_bytes(4).substr(27, 16), "a.b.c.d.e       ");
    EXPECT_EQ(screen::status_row, 5);
    EXPECT_EQ(read_log(path), "   2 12:34:56  2 10.1.2.3 a\\x0Ab\\x0Dc\\x08d\\x07e" +
                                  std::string(7, ' ') + "       1 X.HTM\r\n");
}

TEST_F(StatusScreenTest, LogHoldsTheRequestThenTheScreenLine) {
    const std::string path = open_log();
    request::request_text =
        "GET / HTTP/1.1\r\nHost: a\x1b\r\nAuthorization: Basic dXNlcjpwdw==\r\n"
        "cookie: s=1\r\nX-Odd: \x07\x1b[2J\x7f\tend\r\n\r\n   ";
    log_request();
    show_request("a\x1b", "INDEX.HTM", 5);

    const std::string expected =
        " \r\n"
        "Request received from browser:\r\n"
        "GET / HTTP/1.1\r\nHost: a\\x1B\r\nAuthorization: [redacted]\r\n"
        "cookie: [redacted]\r\nX-Odd: \\x07\\x1B[2J\\x7F\tend\r\n\r\n\r\n"
        "Log message on screen of Zarvo web server:\r\n"
        "   1 12:34:56  2 10.1.2.3 a\\x1B" +
        std::string(14, ' ') + "       5 INDEX.HTM\r\n";
    EXPECT_EQ(read_log(path), expected);
}

TEST_F(StatusScreenTest, LogWithLoggingOffGetsNoScreenLine) {
    const std::string path = open_log();
    settings::logfile = 0;
    show_request("abc", "INDEX.HTM", 5);
    EXPECT_EQ(read_log(path), "");
}

TEST_F(StatusScreenTest, LogRedactsCredentialHeadersOnly) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\n\r\n",
         "GET / HTTP/1.1\r\nProxy-Authorization: [redacted]\r\n\r\n"},
        // A folded value goes with its header.
        {"GET / HTTP/1.1\nCookie: a=1;\n  b=2\nAccept: */*\n",
         "GET / HTTP/1.1\nCookie: [redacted]\nAccept: */*\n"},
        // Wherever such a line stands, and only such a line, named in any case.
        {"Cookie: x HTTP/1.1\r\nX-Cookie: y\r\nAUTHORIZATION:z\r\n\r\nCookie: z",
         "Cookie: [redacted]\r\nX-Cookie: y\r\nAUTHORIZATION: [redacted]\r\n\r\n"
         "Cookie: [redacted]"},
        // A second request behind the first.
        {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nCookie: sid=SECRET\r\n\r\n",
         "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nCookie: [redacted]\r\n\r\n"},
        // Lines ended by CR alone.
        {"GET / HTTP/1.1\rAuthorization: Basic SECRET\r\r",
         "GET / HTTP/1.1\rAuthorization: [redacted]\r\r"},
        {"GET / HTTP/1.1\n\rCookie: a\r\r\n b\r\n",
         "GET / HTTP/1.1\n\rCookie: [redacted]\r\r\n b\r\n"},
        // A request cut off inside the header.
        {"GET / HTTP/1.1\r\nAuthorization: Bas", "GET / HTTP/1.1\r\nAuthorization: [redacted]"},
        {std::string("GET /\0 HTTP/1.1\r\n", 17), "GET /\\x00 HTTP/1.1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(log_safe_request(c.text), c.expected);
    }
}

TEST_F(StatusScreenTest, AHeaderCutBetweenTwoTextsIsRedactedInBoth) {
    struct Case {
        std::string first, second, first_logged, second_logged;
    };
    const Case cases[] = {
        // Cut in the value: the next text's first line is the rest of it.
        {"GET / HTTP/1.1\r\nCookie: tail-of-cookie-", "SECRET; sid=SECRET2\r\nAccept: */*\r\n\r\n",
         "GET / HTTP/1.1\r\nCookie: [redacted]", "[redacted]\r\nAccept: */*\r\n\r\n"},
        {"GET / HTTP/1.1\rProxy-Authorization: Basic ", "SECRET\rAccept: */*\r",
         "GET / HTTP/1.1\rProxy-Authorization: [redacted]", "[redacted]\rAccept: */*\r"},
        // Cut in the name, or right after it.
        {"GET / HTTP/1.1\r\nCook", "ie: sid=SECRET\r\n\r\n", "GET / HTTP/1.1\r\nCook",
         "ie: [redacted]\r\n\r\n"},
        {"GET / HTTP/1.1\r\nauthorization", ": Basic SECRET\r\n", "GET / HTTP/1.1\r\nauthorization",
         ": [redacted]\r\n"},
        // Cut in a CR LF: a folded line after it still goes with the value.
        {"GET / HTTP/1.1\r\nCookie: a=1;\r", "\n b=SECRET\r\nAccept: */*\r\n",
         "GET / HTTP/1.1\r\nCookie: [redacted]\r", "\nAccept: */*\r\n"},
        // A value running through the whole next text stays redacted into the third.
        {"GET / HTTP/1.1\r\nCookie: a", "SECRET", "GET / HTTP/1.1\r\nCookie: [redacted]",
         "[redacted]"},
        // Nothing cut: the next text is logged as it is.
        {"GET / HTTP/1.1\r\nCookie: a\r\n\r\n", "GET /b HTTP/1.1\r\n",
         "GET / HTTP/1.1\r\nCookie: [redacted]\r\n\r\n", "GET /b HTTP/1.1\r\n"},
        {"GET / HTTP/1.1\r\nAccept: a", "uthorization: x\r\n", "GET / HTTP/1.1\r\nAccept: a",
         "uthorization: x\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " | " + c.second);
        LogCarry carry;
        EXPECT_EQ(log_safe_request(c.first, carry), c.first_logged);
        EXPECT_EQ(log_safe_request(c.second, carry), c.second_logged);
    }
    LogCarry carry;
    log_safe_request("GET / HTTP/1.1\r\nCookie: a", carry);
    log_safe_request("SECRET", carry);
    EXPECT_EQ(log_safe_request("SECRET\r\nAccept: */*\r\n", carry),
              "[redacted]\r\nAccept: */*\r\n");
}

TEST_F(StatusScreenTest, EachConnectionKeepsItsOwnCutUntilItIsClosed) {
    const std::string path = open_log();
    const auto logged = [&](int16_t connection, std::string text) {
        connections::current_connection = connection;
        request::request_text = std::move(text);
        log_request();
    };
    logged(1, "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nCookie: sid=SECRET");
    logged(2, "GET /two HTTP/1.1\r\n\r\n");
    logged(1, "-MORE-SECRET\r\nAccept: */*\r\n\r\n");
    logged(3, "GET / HTTP/1.1\r\nCookie: sid=SECRET");
    log_connection_closed(3);
    logged(3, "GET /three HTTP/1.1\r\n\r\n");
    const std::string log = read_log(path);
    const std::string heading = " \r\nRequest received from browser:\r\n";
    const std::string ending = "\r\nLog message on screen of Zarvo web server:\r\n";
    EXPECT_EQ(log, heading + "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nCookie: [redacted]" +
                       ending + heading + "GET /two HTTP/1.1\r\n\r\n" + ending + heading +
                       "[redacted]\r\nAccept: */*\r\n\r\n" + ending + heading +
                       "GET / HTTP/1.1\r\nCookie: [redacted]" + ending + heading +
                       "GET /three HTTP/1.1\r\n\r\n" + ending);
}

}  // namespace
