#pragma once
// An IPv4 address in the driver's form: a 32-bit value with the first octet in its lowest byte,
// so 192.168.0.1 is the bytes 192, 168, 0, 1 from the lowest up.

#include <array>
#include <compare>
#include <cstdint>

namespace driverapi {

class IpAddress {
public:
    constexpr IpAddress() = default;
    constexpr explicit IpAddress(uint32_t value) : value_(value) {}
    static constexpr IpAddress from_octets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        return IpAddress(uint32_t{a} | (uint32_t{b} << 8) | (uint32_t{c} << 16) |
                         (uint32_t{d} << 24));
    }
    // Passed to the driver as DI = low word, SI = high word.
    static constexpr IpAddress from_words(uint16_t low, uint16_t high) {
        return IpAddress(uint32_t{low} | (uint32_t{high} << 16));
    }

    constexpr uint32_t value() const { return value_; }
    constexpr uint8_t octet(int index) const {
        return static_cast<uint8_t>(value_ >> (8 * index));
    }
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

static_assert(IpAddress::from_octets(192, 168, 0, 1).low_word() == 192 + 256 * 168);
static_assert(IpAddress::from_octets(192, 168, 0, 1).high_word() == 0 + 256 * 1);

}  // namespace driverapi
