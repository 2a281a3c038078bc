#pragma once
// An IPv4 address in the driver's form: a 32-bit value with the first octet in its lowest byte,
// so 192.168.0.1 is the bytes 192, 168, 0, 1 from the lowest up.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace driverapi {

// The four groups of a dotted quad: one to three decimal digits each, joined by single dots, and
// nothing else (no blank, sign, empty group or fifth group). Leading zeros are read (010 is 10);
// a group's value is not limited to a byte here. Empty when the text is not of that form.
constexpr std::optional<std::array<uint16_t, 4>> dotted_quad_groups(std::string_view text) {
    constexpr size_t MAX_GROUP_DIGITS = 3;
    std::array<uint16_t, 4> groups{};
    size_t group = 0;
    size_t digits = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            if (++digits > MAX_GROUP_DIGITS) {
                return std::nullopt;
            }
            groups[group] = static_cast<uint16_t>(groups[group] * 10 + (c - '0'));
        } else if (c == '.' && digits > 0 && group + 1 < groups.size()) {
            ++group;
            digits = 0;
        } else {
            return std::nullopt;
        }
    }
    if (group + 1 != groups.size() || digits == 0) {
        return std::nullopt;
    }
    return groups;
}

class IpAddress {
  public:
    constexpr IpAddress() = default;
    constexpr explicit IpAddress(uint32_t value) : value_(value) {}
    static constexpr IpAddress from_octets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        return IpAddress(uint32_t{a} | (uint32_t{b} << 8) | (uint32_t{c} << 16) |
                         (uint32_t{d} << 24));
    }
    // The address a dotted quad names: its form as dotted_quad_groups reads it, each group 0 to
    // 255. Empty when the text is anything else.
    static constexpr std::optional<IpAddress> parse(std::string_view text) {
        constexpr uint16_t MAX_OCTET = 255;
        const auto groups = dotted_quad_groups(text);
        if (!groups) {
            return std::nullopt;
        }
        for (const uint16_t group : *groups) {
            if (group > MAX_OCTET) {
                return std::nullopt;
            }
        }
        return from_octets(static_cast<uint8_t>((*groups)[0]), static_cast<uint8_t>((*groups)[1]),
                           static_cast<uint8_t>((*groups)[2]), static_cast<uint8_t>((*groups)[3]));
    }
    // Passed to the driver as DI = low word, SI = high word.
    static constexpr IpAddress from_words(uint16_t low, uint16_t high) {
        return IpAddress(uint32_t{low} | (uint32_t{high} << 16));
    }

    constexpr uint32_t value() const { return value_; }
    constexpr uint8_t octet(int index) const { return static_cast<uint8_t>(value_ >> (8 * index)); }
    constexpr std::array<uint8_t, 4> octets() const {
        return {octet(0), octet(1), octet(2), octet(3)};
    }
    constexpr uint16_t low_word() const { return static_cast<uint16_t>(value_ & 0xFFFF); }
    constexpr uint16_t high_word() const { return static_cast<uint16_t>(value_ >> 16); }
    constexpr bool is_zero() const { return value_ == 0; }

    friend constexpr bool operator==(IpAddress, IpAddress) = default;

  private:
    uint32_t value_ = 0;
};

// The dotted quad: each octet in decimal without leading zeros, first octet first, joined by dots.
inline std::string to_string(IpAddress address) {
    std::string text;
    for (const uint8_t octet : address.octets()) {
        if (!text.empty()) {
            text += '.';
        }
        text += std::to_string(octet);
    }
    return text;
}

static_assert(IpAddress::from_octets(192, 168, 0, 1).low_word() == 192 + 256 * 168);
static_assert(IpAddress::from_octets(192, 168, 0, 1).high_word() == 0 + 256 * 1);

}  // namespace driverapi
