// The request log: each request and its screen line, its credentials redacted.

#include "server/request_log.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/server/screen_fixture.h"

namespace screen_tests {
namespace {

using RequestLogTest = StatusScreenTest;

TEST_F(RequestLogTest, LogHoldsTheRequestThenTheScreenLine) {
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

TEST_F(RequestLogTest, LogWithLoggingOffGetsNoScreenLine) {
    const std::string path = open_log();
    settings::logfile = 0;
    show_request("abc", "INDEX.HTM", 5);
    EXPECT_EQ(read_log(path), "");
}

TEST_F(RequestLogTest, LogRedactsCredentialHeadersOnly) {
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

TEST_F(RequestLogTest, AHeaderCutBetweenTwoTextsIsRedactedInBoth) {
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

TEST_F(RequestLogTest, EachConnectionKeepsItsOwnCutUntilItIsClosed) {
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
}  // namespace screen_tests
