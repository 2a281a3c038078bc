/*
 * Checks base64_encode against a table of texts and their expected encodings, from the empty text
 * through both padding lengths to bytes above 127 and the full alphabet.
 */
#include "dyndns/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dyndns::base64_encode;

TEST(Base64Test, EncodesAsTheStandardDoes) {
    // The texts are std::string because the last one begins with a zero byte and needs its length
    // given. Its 48 bytes are 16 groups of three, so they encode to 64 characters without padding.
    struct Case {
        std::string text;
        std::string encoded;
    } cases[] = {
        // The test vectors of RFC 4648, lengths 0 to 6.
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:pass word", "dXNlcjpwYXNzIHdvcmQ="},
        // Bytes above 127 by their 8-bit value; every character of the alphabet, "+" and "/".
        {"\xFF", "/w=="},
        {"\x80\x81", "gIE="},
        {"\xFB\xEF\xBE", "++++"},
        {"\xFF\xFF\xFF", "////"},
        {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8B\x30\xD3\x8F\x41\x14\x93\x51\x55\x97"
                     "\x61\x96\x9B\x71\xD7\x9F\x82\x18\xA3\x92\x59\xA7\xA2\x9A\xAB\xB2\xDB\xAF"
                     "\xC3\x1C\xB3\xD3\x5D\xB7\xE3\x9E\xBB\xF3\xDF\xBF",
                     48),
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
    };
    for (const Case& c : cases) {
        // A failure names the length, since several of the texts hold bytes that do not print.
        EXPECT_EQ(base64_encode(c.text), c.encoded) << "length " << c.text.size();
    }
}

}  // namespace
