#pragma once
// The PC's 1 MiB of conventional memory and the fixed places in it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "driverapi/far_pointer.h"

namespace pc {

using driverapi::FarPtr;

constexpr uint32_t MEMORY_SIZE = 1u << 20;

constexpr FarPtr VECTOR_TABLE{0x0000, 0x0000};
constexpr FarPtr BIOS_DATA_AREA{0x0040, 0x0000};
constexpr FarPtr BIOS_TICK_COUNT{0x0040, 0x006C};  // 32-bit ticks since midnight
constexpr FarPtr BIOS_MIDNIGHT_FLAG{0x0040, 0x0070};
constexpr FarPtr TEXT_VIDEO_MEMORY{0xB800, 0x0000};
// Native handlers' stubs live in the ROM area, one fixed-size slot each.
constexpr uint16_t ROM_STUB_SEGMENT = 0xF000;
constexpr uint16_t ROM_STUB_FIRST_OFFSET = 0x1000;
constexpr uint16_t ROM_STUB_SLOT_SIZE = 16;
constexpr uint16_t ROM_STUB_SLOTS = 256;
// Conventional memory handed out as DOS memory blocks (paragraph aligned).
constexpr uint16_t FIRST_FREE_SEGMENT = 0x0100;
constexpr uint16_t LAST_FREE_SEGMENT = 0x9FFF;

// All of memory; the backing store lives as long as the process.
std::span<std::byte> memory();

// Bytes at a far pointer. Throws std::out_of_range when they would run past 1 MiB.
std::span<std::byte> bytes_at(FarPtr address, size_t count);

uint8_t read8(FarPtr address);
uint16_t read16(FarPtr address);  // little-endian, as the CPU stores words
uint32_t read32(FarPtr address);
void write8(FarPtr address, uint8_t value);
void write16(FarPtr address, uint16_t value);
void write32(FarPtr address, uint32_t value);
void write_bytes(FarPtr address, std::span<const std::byte> data);
void write_text(FarPtr address, std::string_view text);
std::string_view text_at(FarPtr address, size_t count);

// A read watch, as a debugger's breakpoint: the callback runs before every read8 of that byte
// (tests count the reads of a flag). An empty callback removes it.
void set_read_watch(FarPtr address, std::function<void()> callback);

// Clears all of memory (boot).
void clear_memory();

// A DOS memory block in conventional memory, freed when it goes.
class MemoryBlock {
  public:
    MemoryBlock() = default;
    // Throws std::bad_alloc when conventional memory has no room for it.
    explicit MemoryBlock(size_t bytes);
    // A block holding a copy of contents, and nothing else.
    explicit MemoryBlock(std::span<const std::byte> contents);
    ~MemoryBlock();
    MemoryBlock(MemoryBlock&& other) noexcept;
    MemoryBlock& operator=(MemoryBlock&& other) noexcept;
    MemoryBlock(const MemoryBlock&) = delete;
    MemoryBlock& operator=(const MemoryBlock&) = delete;

    FarPtr address() const { return address_; }
    size_t size() const { return size_; }
    std::span<std::byte> bytes() const;

  private:
    void release();

    FarPtr address_{};
    size_t size_ = 0;
    // Tells this block from a later one at the same place after reset_memory_blocks.
    uint64_t serial_ = 0;
};

// Frees every memory block (boot and tear-down).
void reset_memory_blocks();

}  // namespace pc
