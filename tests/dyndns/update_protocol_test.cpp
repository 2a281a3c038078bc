#include "dyndns/update_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace dyndns;

TEST(CheckRequestTest, IsTheRequestLineWithTheAbsoluteAddressAndNoHeaders) {
    EXPECT_EQ(check_request("checkip.example.org"),
              "GET http://checkip.example.org/ HTTP/1.0\r\n\r\n");
}

TEST(CheckReplyTest, TakesTheDottedQuadBetweenTheMarkerAndTheNextTag) {
    const std::string page_head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head><title>Current IP "
        "Check</title></head><body>";
    struct Case {
        std::string reply;
        std::optional<std::string> address;
    } cases[] = {
        {page_head + "Current IP Address: 1.2.3.4</body></html>", "1.2.3.4"},
        {"Address: 255.255.255.255<", "255.255.255.255"},
        {"ddress: 001.02.3.004<br>", "001.02.3.004"},
        // The first marker counts, even when a later one would give an address.
        {"ddress: none<br>ddress: 1.2.3.4<", std::nullopt},
        {page_head + "Current IP Address: 1.2.3.4 (cached)</body>", std::nullopt},
        {"Address: 1.2.3<", std::nullopt},
        {"Address: 1.2.3.4.5<", std::nullopt},
        {"Address: 1..3.4<", std::nullopt},
        {"Address: .1.2.3<", std::nullopt},
        {"Address: 1.2.3.4.<", std::nullopt},
        {"Address: 1234.2.3.4<", std::nullopt},
        {"Address: 1.2.3.4\r\n<", std::nullopt},
        {"Address: <", std::nullopt},
        // No "<" after the address: where it ends is unknown.
        {"Address: 1.2.3.4", std::nullopt},
        {"address:1.2.3.4<", std::nullopt},
        {"ADDRESS: 1.2.3.4<", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(address_in_check_reply(c.reply), c.address) << c.reply;
    }
}

TEST(UpdateRequestTest, IsTheFixedRequestWithTheValuesAsTheyStand) {
    EXPECT_EQ(
        update_request("home.example.org", "5.6.7.8", "members.example.org", "user:pass word"),
        "GET /nic/update?system=dyndns&hostname=home.example.org&myip=5.6.7.8&wildcard=ON"
        "&mx=NOCHG&backmx=NOCHG&offline=NO HTTP/1.0\r\n"
        "Host: members.example.org\r\n"
        "Authorization: Basic dXNlcjpwYXNzIHdvcmQ=\r\n"
        "User-Agent: Zarvo 1.0\r\n"
        "\r\n");
    // An empty credential leaves the header's value empty.
    EXPECT_NE(update_request("h", "1.2.3.4", "u", "").find("\r\nAuthorization: Basic \r\n"),
              std::string::npos);
}

TEST(UpdateReplyTest, GoodOrNochgAnywhereIsSuccess) {
    struct Case {
        std::string reply;
        bool accepted;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\ngood 5.6.7.8", true},
        {"HTTP/1.1 200 OK\r\n\r\nnochg 5.6.7.8", true},
        {"HTTP/1.1 200 OK\r\nX-Note: goodbye\r\n\r\nbadauth", true},
        {"HTTP/1.1 200 OK\r\n\r\nbadauth", false},
        {"HTTP/1.1 200 OK\r\n\r\nGOOD", false},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n<html>Error</html>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(update_accepted(c.reply), c.accepted) << c.reply;
    }
}

TEST(UpdateReplyTest, IsShownWithoutTheCredentialInEitherForm) {
    const std::string echoed =
        "HTTP/1.0 200 OK\r\n\r\nAuthorization: Basic dXNlcjpwYXNzIHdvcmQ=\r\nfor user:pass word: "
        "good";
    EXPECT_EQ(reply_without_credential(echoed, "user:pass word"),
              "HTTP/1.0 200 OK\r\n\r\nAuthorization: Basic [redacted]\r\nfor [redacted]: good");
    EXPECT_EQ(reply_without_credential("good 1.2.3.4", ""), "good 1.2.3.4");
}

}  // namespace
