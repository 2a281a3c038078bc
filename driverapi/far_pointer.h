#pragma once
// A real-mode far pointer: segment:offset, linear address segment x 16 + offset.

#include <compare>
#include <cstdint>

namespace driverapi {

struct FarPtr {
    uint16_t segment = 0;
    uint16_t offset = 0;

    constexpr uint32_t linear() const { return (uint32_t{segment} << 4) + offset; }
    constexpr bool is_null() const { return segment == 0 && offset == 0; }
    // The same segment, offset moved on (wrapping inside the segment, as on the CPU).
    constexpr FarPtr operator+(uint16_t delta) const {
        return {segment, static_cast<uint16_t>(offset + delta)};
    }
    // The far pointer held in a vector-table entry: offset word first, then segment.
    static constexpr FarPtr from_dword(uint32_t v) {
        return {static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF)};
    }
    constexpr uint32_t to_dword() const { return (uint32_t{segment} << 16) | offset; }

    friend constexpr bool operator==(FarPtr, FarPtr) = default;
};

}  // namespace driverapi
