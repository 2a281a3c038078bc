#include "netclient/address_text.h"

#include <array>

#include "driverapi/driver_interface.h"

using driverapi::IpAddress;

namespace {

constexpr int OCTETS = 4;
constexpr size_t MAX_PART_DIGITS = 3;
constexpr int MAX_OCTET = 255;

}  // namespace

std::string_view tcp_error_name(uint16_t code) {
    // Any 16-bit value is one of the enum's type; to_string names those outside the set unknown.
    return driverapi::to_string(static_cast<driverapi::ErrorCode>(code));
}

std::string ip_to_text(IpAddress address) {
    std::string text;
    for (int i = 0; i < OCTETS; ++i) {
        if (i != 0) {
            text += '.';
        }
        text += std::to_string(address.octet(i));
    }
    return text;
}

IpAddress text_to_ip(std::string_view text) {
    std::array<std::string_view, OCTETS> parts{};
    size_t part = 0;
    size_t part_start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.') {
            parts[part] = text.substr(part_start, i - part_start);
            if (++part == OCTETS) {
                return IpAddress{};
            }
            part_start = i + 1;
        } else if (c < '0' || c > '9') {
            return IpAddress{};
        }
    }
    parts[part] = text.substr(part_start);

    uint32_t value = 0;
    for (int j = 0; j < OCTETS; ++j) {
        std::string_view digits = parts[j];
        if (digits.empty() || digits.size() > MAX_PART_DIGITS) {
            return IpAddress{};
        }
        int octet = 0;
        for (char d : digits) {
            octet = octet * 10 + (d - '0');
        }
        if (octet > MAX_OCTET) {
            return IpAddress{};
        }
        value |= static_cast<uint32_t>(octet) << (8 * j);
    }
    return IpAddress(value);
}
