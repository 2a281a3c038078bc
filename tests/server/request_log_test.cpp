// The request log: each request and its screen line, its credentials redacted.

#include "server/request_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/server/screen_fixture.h"
#include "tests/support/file_size_limit.h"

namespace screen_tests {
namespace {

using RequestLogTest = StatusScreenTest;

TEST_F(RequestLogTest, LogHoldsTheRequestThenTheScreenLine) {
    const std::string path = open_log();
    // Has control characters in two ordinary headers, credentials in two others, and blanks after
    // the request. The log shows the control characters as \x and two hex digits, keeps tabs and
    // line ends, and drops the blanks.
    request.request_text =
        "GET / HTTP/1.1\r\nHost: a\x1b\r\nAuthorization: Basic dXNlcjpwdw==\r\n"
        "cookie: s=1\r\nX-Odd: \x07\x1b[2J\x7f\tend\r\n\r\n   ";
    log_request();
    show_request("a\x1b", "INDEX.HTM", 5);

    // The host is padded to 16 columns by its length before escaping: "a" and the control
    // character count as 2 and get 14 blanks, although the log shows them as 5 characters.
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

TEST_F(RequestLogTest, LogWithLoggingOffGetsNoScreenLine) {
    const std::string path = open_log();
    // The log file is still open; the setting alone must keep the screen line out of it.
    settings.logfile = 0;
    show_request("abc", "INDEX.HTM", 5);
    EXPECT_EQ(read_log(path), "");
}

TEST_F(RequestLogTest, LogRedactsCredentialHeadersOnly) {
    struct Case {
        std::string text, expected;
    };
    // The header name must match as a whole, so X-Cookie keeps its value, but it matches in any
    // case, on the first line as well as behind the blank line. The text with the zero byte is
    // built with its length, 17, because it would otherwise end at that byte.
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

TEST_F(RequestLogTest, AHeaderCutBetweenTwoTextsIsRedactedInBoth) {
    struct Case {
        // Two texts received one after the other on a connection, and what the log should show for
        // each.
        std::string first, second, first_logged, second_logged;
    };
    // In the CR LF case the first text ends between the two characters. The second gives back its
    // "\n", and the folded line " b=SECRET" is dropped with its line end because it still belongs
    // to the cookie.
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
        // Takes along what the first call found at its cut, so a new one is needed for each pair.
        // The calls must come in the order in which the texts arrived.
        LogCarry carry;
        EXPECT_EQ(log_safe_request(c.first, carry), c.first_logged);
        EXPECT_EQ(log_safe_request(c.second, carry), c.second_logged);
    }
    LogCarry carry;
    // This result and the next are not looked at; the calls bring the carry to the third text,
    // whose first line must still be redacted.
    log_safe_request("GET / HTTP/1.1\r\nCookie: a", carry);
    log_safe_request("SECRET", carry);
    EXPECT_EQ(log_safe_request("SECRET\r\nAccept: */*\r\n", carry),
              "[redacted]\r\nAccept: */*\r\n");
}

TEST_F(RequestLogTest, EachConnectionKeepsItsOwnCutUntilItIsClosed) {
    const std::string path = open_log();
    const auto logged = [&](int16_t connection, std::string text) {
        // The log uses the current connection's number to find the cut that belongs to the text.
        connections.current_connection = connection;
        request.request_text = std::move(text);
        log_request();
    };
    logged(1, "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nCookie: sid=SECRET");
    // Comes between the two halves of connection 1's cookie and must neither be redacted nor use
    // up that cut.
    logged(2, "GET /two HTTP/1.1\r\n\r\n");
    logged(1, "-MORE-SECRET\r\nAccept: */*\r\n\r\n");
    logged(3, "GET / HTTP/1.1\r\nCookie: sid=SECRET");
    // Forgets the cut of connection 3. Without this the next client's first line, "GET /three
    // HTTP/1.1", would be taken for the rest of the cookie and redacted.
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

TEST_F(RequestLogTest, AFoldCutAfterItsBlanksStaysWithTheValue) {
    const std::string path = open_log();
    const auto logged = [&](std::string text) {
        connections.current_connection = 1;
        request.request_text = std::move(text);
        log_request();
    };
    // The first receive ends in the blanks that fold the next line into the credential.
    logged("GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nAuthorization: Basic\r\n   ");
    // The first text's trailing blanks are left out of the log, but they must still count as the
    // start of a folded line, or this text would be logged as a new line of its own.
    logged("c2VjcmV0OnBhc3N3b3Jk\r\n\r\n");
    // Trailing blanks of an ordinary line are still left out of the log.
    logged("GET /b HTTP/1.1\r\nAccept: */*   ");
    logged("\r\n\r\n");
    const std::string log = read_log(path);
    const std::string heading = " \r\nRequest received from browser:\r\n";
    const std::string ending = "\r\nLog message on screen of Zarvo web server:\r\n";
    // Of the second text just "\r\n" remains: the rest of the value goes together with its line
    // end, and the blank line stays.
    EXPECT_EQ(log, heading +
                       "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nAuthorization: [redacted]\r\n" +
                       ending + heading + "\r\n" + ending + heading +
                       "GET /b HTTP/1.1\r\nAccept: */*" + ending + heading + "\r\n\r\n" + ending);
}

// A full screen row of 80 characters: the text padded to 79, then the closing bar.
const std::string LOG_FAULT_LINE = padded(BAR + " Could not write zarvo.log", 79) + BAR;

TEST_F(RequestLogTest, ALogThatFillsTheDiskIsSaidOnceAndItsCutEntryEndsItsLine) {
    const std::string path = open_log();
    const auto logged = [&](std::string text) {
        request.request_text = std::move(text);
        log_request();
        show_request("abc", "INDEX.HTM", 5);
    };
    logged("GET /first HTTP/1.1\r\n\r\n");
    // Leaves 60 bytes for the next entry. Its two heading lines take 3 + 32 = 35, so 25 characters
    // of the request fit, up to "GET /cut-short-by-the-ful".
    const uintmax_t room = std::filesystem::file_size(path) + 60;
    {
        const testing_support::FileSizeLimit full_disk(room);
        logged("GET /cut-short-by-the-full-disk HTTP/1.1\r\nAccept: */*\r\n\r\n");
        // Nothing of this entry reaches the file, and the fault is not reported a second time.
        logged("GET /lost HTTP/1.1\r\n\r\n");
    }
    logged("GET /after HTTP/1.1\r\n\r\n");
    // Said once, under the request line that met the full disk first.
    EXPECT_EQ(row_bytes(5).substr(0, 10), BAR + "   2 12:3");
    // The first request is on row 4 and the second on row 5, so the fault line takes row 6 and
    // later requests move down by one.
    EXPECT_EQ(row_bytes(6), LOG_FAULT_LINE);
    EXPECT_EQ(row_bytes(7).substr(0, 10), BAR + "   3 12:3");
    EXPECT_EQ(row_bytes(8).substr(0, 10), BAR + "   4 12:3");
    {
        // A disk that fills again is said again.
        const testing_support::FileSizeLimit full_disk(std::filesystem::file_size(path));
        // The entry before this one was written, so the fault counts as new and is reported again,
        // on row 10 under the fifth request.
        logged("GET /full-again HTTP/1.1\r\n\r\n");
    }
    EXPECT_EQ(row_bytes(10), LOG_FAULT_LINE);

    const std::string log = read_log(path);
    const std::string cut = log.substr(0, room);
    EXPECT_TRUE(cut.ends_with("GET /cut-short-by-the-ful")) << cut;
    // The first entry after the fault begins with a line end, which closes the cut line. The
    // counter reads 4 because the two requests during the fault were counted on the screen.
    EXPECT_EQ(log.substr(room),
              "\r\n \r\nRequest received from browser:\r\nGET /after HTTP/1.1\r\n\r\n\r\n"
              "Log message on screen of Zarvo web server:\r\n   4 12:34:56  2 10.1.2.3 abc" +
                  std::string(13, ' ') + "       5 INDEX.HTM\r\n");
}

TEST_F(RequestLogTest, ALogThatCannotBeOpenedIsSaidOnceUnderTheFirstRequestLine) {
    testing_support::TempFolder folder("status-screen-log");
    // A folder with the log's name makes it impossible to open the file.
    std::filesystem::create_directory(folder / "zarvo.log");
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    settings.logfile = 1;
    open_request_log();
    EXPECT_FALSE(request_log.log_file.has_value());
    // The start-up screen is cleared by the first request line: the line waits for that.
    draw_screen_frame();
    show_status();
    // Row 4 is still empty, so the fault has not been shown before the first request.
    EXPECT_EQ(row_bytes(4), padded(BAR, 79) + BAR);
    show_request("abc", "INDEX.HTM", 5);
    show_request("abc", "INDEX.HTM", 5);
    // Restored before folder is destroyed, so the process is not left inside it.
    std::filesystem::current_path(previous);
    EXPECT_EQ(row_bytes(5), LOG_FAULT_LINE);
    EXPECT_EQ(row_bytes(6).substr(0, 10), BAR + "   2 12:3");
    // The second request brought no second fault line, which would have stood here.
    EXPECT_EQ(row_bytes(7), padded(BAR, 79) + BAR);
}

}  // namespace
}  // namespace screen_tests
