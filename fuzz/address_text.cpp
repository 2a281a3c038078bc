// The driver client's dotted-quad reader (text_to_ip). An address it gives comes from four parts
// of one to three digits each, at most 255, and reads back from its own text; any address reads
// back from its text.

#include "netclient/address_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"

using driverapi::IpAddress;

namespace {

// The octets a well-formed text names, or false when it is not one.
bool reference_octets(std::string_view text, uint32_t& value) {
    value = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t end = part == 3 ? text.size() : text.find('.');
        if (end == std::string_view::npos || end == 0 || end > 3) {
            return false;
        }
        unsigned octet = 0;
        for (size_t i = 0; i < end; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return false;
            }
            octet = octet * 10 + unsigned(text[i] - '0');
        }
        if (octet > 255) {
            return false;
        }
        value |= octet << (8 * part);
        text.remove_prefix(part == 3 ? end : end + 1);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz_support::as_text(data, size);
    const IpAddress address = text_to_ip(text);
    uint32_t expected = 0;
    const bool well_formed = reference_octets(text, expected);
    FUZZ_CHECK(address.value() == (well_formed ? expected : 0));
    if (!address.is_zero()) {
        FUZZ_CHECK(text_to_ip(ip_to_text(address)) == address);
    }
    if (size >= 4) {
        const IpAddress any = IpAddress::from_octets(data[0], data[1], data[2], data[3]);
        const std::string any_text = ip_to_text(any);
        FUZZ_CHECK(any_text.size() >= 7 && any_text.size() <= 15);
        FUZZ_CHECK(text_to_ip(any_text) == any);
    }
    return 0;
}
