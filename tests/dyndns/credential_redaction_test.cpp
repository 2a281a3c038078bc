#include "dyndns/credential_redaction.h"

#include <gtest/gtest.h>

namespace dyndns {
namespace {

constexpr std::string_view PROBE_CREDENTIAL = "probeuser:S3cr3t-pw";

struct RedactionCase {
    std::string_view name;
    std::string_view userpw;
    std::string_view reply;
    std::string_view shown;
};

TEST(CredentialRedactionTest, NoRunOfTheCredentialInAnyFormIsShown) {
    const RedactionCase cases[] = {
        {"the password quoted", PROBE_CREDENTIAL, "badauth: wrong password S3cr3t-pw",
         "badauth: wrong password [redacted]"},
        {"four of its characters", PROBE_CREDENTIAL, "hint: 3cr3, not S3c",
         "hint: [redacted], not S3c"},
        {"the user name", PROBE_CREDENTIAL, "unknown name probeuser", "unknown name [redacted]"},
        {"percent-encoded", PROBE_CREDENTIAL, "badauth probeuser%3AS3cr3t-pw",
         "badauth [redacted]"},
        {"percent-encoded in lower case, a blank as +", "me:pass word", "u=me%3apass+word&x=1",
         "u=[redacted]&x=1"},
        {"every character percent-encoded", PROBE_CREDENTIAL, "pw=%53%33%63%72 end",
         "pw=[redacted] end"},
        {"Authorization cut by the receive", PROBE_CREDENTIAL,
         "Authorization: Basic cHJvYmV1c2VyOlMzY3Iz", "Authorization: Basic [redacted]"},
        {"Base64 of a cut credential", PROBE_CREDENTIAL, "got cHJvYmV1c2VyOlMzYw== from you",
         "got [redacted] from you"},
        {"Base64 of the password alone (second alignment)", PROBE_CREDENTIAL, "(UzNjcjN0LXB3)",
         "([redacted])"},
        {"Base64 from the third character", PROBE_CREDENTIAL,
         "b2JldXNlcjpTM2NyM3QtcHc=", "[redacted]"},
        {"percent-encoded Base64", PROBE_CREDENTIAL, "a=cHJvYmV1c2VyOlMzY3IzdC1wdw%3D%3D;",
         "a=[redacted];"},
        {"a reply without it is left whole", PROBE_CREDENTIAL,
         "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\nbadauth",
         "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\nbadauth"},
        {"a credential of one colon masks no colon", ":", "Date: 12:00:00\r\n\r\nbadauth:x",
         "Date: 12:00:00\r\n\r\nbadauth:x"},
        {"a one-letter credential: its Base64 only", "a", "Authorization: Basic YQ==\r\n",
         "Authorization: Basic [redacted]\r\n"},
        {"no credential", "", "good 1.2.3.4", "good 1.2.3.4"},
    };
    for (const RedactionCase& c : cases) {
        EXPECT_EQ(reply_without_credential(c.reply, c.userpw), c.shown) << c.name;
    }
}

}  // namespace
}  // namespace dyndns
