/*
 * Keeps each register as one 16-bit word and computes its byte halves on demand, so a half written
 * through a setter shows up at once in the full word and the two views cannot disagree.
 */
#pragma once
// The register set of a software-interrupt call, as int86 passes it in and out.

#include <cstdint>

namespace driverapi {

struct Registers {
    // A fresh set is all zeros, so a register left unassigned holds 0 rather than a leftover
    // value.
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
    uint16_t si = 0, di = 0, bp = 0;
    uint16_t ds = 0, es = 0;
    uint16_t flags = 0;

    // Carry is bit 0 of the x86 flags word.
    static constexpr uint16_t CARRY_FLAG = 0x0001;

    constexpr uint8_t al() const { return static_cast<uint8_t>(ax & 0xFF); }
    constexpr uint8_t ah() const { return static_cast<uint8_t>(ax >> 8); }
    constexpr uint8_t bl() const { return static_cast<uint8_t>(bx & 0xFF); }
    constexpr uint8_t bh() const { return static_cast<uint8_t>(bx >> 8); }
    constexpr uint8_t cl() const { return static_cast<uint8_t>(cx & 0xFF); }
    constexpr uint8_t ch() const { return static_cast<uint8_t>(cx >> 8); }
    constexpr uint8_t dl() const { return static_cast<uint8_t>(dx & 0xFF); }
    constexpr uint8_t dh() const { return static_cast<uint8_t>(dx >> 8); }

    // Each setter masks out its own half and keeps the other: with ax 0x1202, set_al(0x01) gives
    // 0x1201, and set_ah(0x13) then gives 0x1301.
    constexpr void set_al(uint8_t v) { ax = static_cast<uint16_t>((ax & 0xFF00) | v); }
    constexpr void set_ah(uint8_t v) { ax = static_cast<uint16_t>((ax & 0x00FF) | (v << 8)); }
    constexpr void set_bl(uint8_t v) { bx = static_cast<uint16_t>((bx & 0xFF00) | v); }
    constexpr void set_bh(uint8_t v) { bx = static_cast<uint16_t>((bx & 0x00FF) | (v << 8)); }
    constexpr void set_cl(uint8_t v) { cx = static_cast<uint16_t>((cx & 0xFF00) | v); }
    constexpr void set_ch(uint8_t v) { cx = static_cast<uint16_t>((cx & 0x00FF) | (v << 8)); }
    constexpr void set_dl(uint8_t v) { dx = static_cast<uint16_t>((dx & 0xFF00) | v); }
    constexpr void set_dh(uint8_t v) { dx = static_cast<uint16_t>((dx & 0x00FF) | (v << 8)); }

    constexpr bool carry() const { return (flags & CARRY_FLAG) != 0; }
    // Changes bit 0 alone, so the other flags survive: 0x0246 becomes 0x0247 when on.
    constexpr void set_carry(bool on) {
        flags = on ? static_cast<uint16_t>(flags | CARRY_FLAG)
                   : static_cast<uint16_t>(flags & ~CARRY_FLAG);
    }
};

}  // namespace driverapi
