#include "dyndns/base64.h"

#include <cstdint>

namespace dyndns {

namespace {

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(BASE64_ALPHABET.size() == 64);
constexpr char PADDING = '=';

}  // namespace

std::string base64_encode(std::string_view text) {
    std::string out;
    out.reserve((text.size() + 2) / 3 * 4);
    // Every three bytes make four characters of six bits each; the bits of a byte that the
    // character of its phase cannot hold go into the next one.
    int phase = 0;
    uint8_t previous = 0;
    for (const char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        ++phase;
        switch (phase) {
            case 1:
                out += BASE64_ALPHABET[c >> 2];
                break;
            case 2:
                out += BASE64_ALPHABET[((previous << 4) & 0x30) | (c >> 4)];
                break;
            default:
                out += BASE64_ALPHABET[((previous << 2) & 0x3C) | (c >> 6)];
                out += BASE64_ALPHABET[c & 0x3F];
                phase = 0;
                break;
        }
        previous = c;
    }
    if (phase == 1) {
        out += BASE64_ALPHABET[(previous << 4) & 0x30];
        out += PADDING;
        out += PADDING;
    } else if (phase == 2) {
        out += BASE64_ALPHABET[(previous << 2) & 0x3C];
        out += PADDING;
    }
    return out;
}

}  // namespace dyndns
