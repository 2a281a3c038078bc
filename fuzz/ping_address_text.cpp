// ping's dotted-address reader (parse_dotted, text_to_address): up to four dot-separated decimal
// parts from the start of a text, each taken as the low byte of its 16-bit value; octets that
// the text does not give keep their values. Checked against a plain reading of the same rule, and
// any address reads back from its text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "ping/name_resolution.h"

using driverapi::IpAddress;

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz_support::as_text(data, size);
    const IpAddress before = IpAddress::from_octets(1, 2, 3, 4);
    IpAddress address = before;
    size_t position = 99;
    ping::parse_dotted(text, address, position);

    if (text.empty() || !is_digit(text[0])) {
        FUZZ_CHECK(position == 0);
        FUZZ_CHECK(address == before);
    } else {
        std::array<uint8_t, 4> octets = before.octets();
        size_t at = 0;
        for (size_t i = 0; i < octets.size(); ++i) {
            uint16_t value = 0;
            while (at < text.size() && is_digit(text[at])) {
                value = static_cast<uint16_t>(value * 10 + (text[at] - '0'));
                ++at;
            }
            octets[i] = static_cast<uint8_t>(value);
            if (i == octets.size() - 1 || at >= text.size() || text[at] != '.') {
                break;
            }
            ++at;
        }
        FUZZ_CHECK(address == IpAddress::from_octets(octets[0], octets[1], octets[2], octets[3]));
        FUZZ_CHECK(position == at + 1);
    }
    size_t digits_at = 1;
    ping::parse_decimal(text, digits_at);
    FUZZ_CHECK(digits_at >= 1 && digits_at <= text.size() + 1);

    if (size >= 4) {
        const IpAddress any = IpAddress::from_octets(data[0], data[1], data[2], data[3]);
        FUZZ_CHECK(ping::text_to_address(ping::address_to_text(any)) == any);
        FUZZ_CHECK(ping::address_to_padded_text(any).size() == 15);
    }
    return 0;
}
