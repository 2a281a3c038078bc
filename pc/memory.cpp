#include "pc/memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace pc {

namespace {

std::array<std::byte, MEMORY_SIZE>& storage() {
    static auto* bytes = new std::array<std::byte, MEMORY_SIZE>{};
    return *bytes;
}

// Allocated blocks: first segment -> paragraphs and the owner's serial. First fit, as DOS does by
// default.
struct Allocation {
    uint32_t paragraphs = 0;
    uint64_t serial = 0;
};
std::mutex blocks_mutex;
std::map<uint16_t, Allocation> allocated_blocks;
uint64_t last_block_serial = 0;

// No linear address reaches this, not even FFFF:FFFF (which is past 1 MiB and refused).
constexpr uint32_t NO_WATCH = UINT32_MAX;
std::atomic<uint32_t> watched_linear{NO_WATCH};
std::function<void()> watch_callback;

}  // namespace

void set_read_watch(FarPtr address, std::function<void()> callback) {
    watched_linear.store(NO_WATCH);
    watch_callback = std::move(callback);
    if (watch_callback) {
        watched_linear.store(address.linear());
    }
}

std::span<std::byte> memory() {
    return storage();
}

std::span<std::byte> bytes_at(FarPtr address, size_t count) {
    uint32_t start = address.linear();
    if (start > MEMORY_SIZE || count > MEMORY_SIZE - start) {
        throw std::out_of_range("memory access past 1 MiB");
    }
    return memory().subspan(start, count);
}

uint8_t read8(FarPtr address) {
    if (address.linear() == watched_linear.load(std::memory_order_relaxed)) {
        watch_callback();
    }
    return std::to_integer<uint8_t>(bytes_at(address, 1)[0]);
}

uint16_t read16(FarPtr address) {
    auto b = bytes_at(address, 2);
    return static_cast<uint16_t>(std::to_integer<uint16_t>(b[0]) |
                                 (std::to_integer<uint16_t>(b[1]) << 8));
}

// Words and double words move as one host load or store: the timer thread updates the tick
// count while the program reads it, and a read byte by byte could see half an update.
static_assert(std::endian::native == std::endian::little, "the PC's memory is little-endian");

uint32_t read32(FarPtr address) {
    uint32_t v = 0;
    std::memcpy(&v, bytes_at(address, 4).data(), sizeof v);
    return v;
}

void write8(FarPtr address, uint8_t value) {
    bytes_at(address, 1)[0] = std::byte{value};
}

void write16(FarPtr address, uint16_t value) {
    auto b = bytes_at(address, 2);
    b[0] = std::byte(value & 0xFF);
    b[1] = std::byte(value >> 8);
}

void write32(FarPtr address, uint32_t value) {
    std::memcpy(bytes_at(address, 4).data(), &value, sizeof value);
}

void write_bytes(FarPtr address, std::span<const std::byte> data) {
    auto b = bytes_at(address, data.size());
    std::copy(data.begin(), data.end(), b.begin());
}

void write_text(FarPtr address, std::string_view text) {
    write_bytes(address, std::as_bytes(std::span(text.data(), text.size())));
}

std::string_view text_at(FarPtr address, size_t count) {
    auto b = bytes_at(address, count);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void clear_memory() {
    std::fill(storage().begin(), storage().end(), std::byte{0});
}

namespace {

std::pair<FarPtr, uint64_t> allocate_paragraphs(uint32_t paragraphs) {
    std::lock_guard lock(blocks_mutex);
    uint32_t candidate = FIRST_FREE_SEGMENT;
    for (const auto& [segment, allocation] : allocated_blocks) {
        if (candidate + paragraphs <= segment) {
            break;
        }
        candidate = std::max<uint32_t>(candidate, segment + allocation.paragraphs);
    }
    if (candidate + paragraphs > uint32_t{LAST_FREE_SEGMENT} + 1) {
        throw std::bad_alloc();
    }
    uint64_t serial = ++last_block_serial;
    allocated_blocks[static_cast<uint16_t>(candidate)] = {paragraphs, serial};
    return {FarPtr{static_cast<uint16_t>(candidate), 0}, serial};
}

void free_block(FarPtr address, uint64_t serial) {
    std::lock_guard lock(blocks_mutex);
    // A block from before a reset leaves the block that now lives there alone.
    if (auto found = allocated_blocks.find(address.segment);
        found != allocated_blocks.end() && found->second.serial == serial) {
        allocated_blocks.erase(found);
    }
}

// The paragraphs of a block of that many bytes, one at least.
auto allocate_bytes(size_t bytes) {
    if (bytes > MEMORY_SIZE) {
        throw std::bad_alloc();
    }
    return allocate_paragraphs(static_cast<uint32_t>(std::max<size_t>(1, (bytes + 15) / 16)));
}

}  // namespace

MemoryBlock::MemoryBlock(size_t bytes) : size_(bytes) {
    std::tie(address_, serial_) = allocate_bytes(bytes);
    auto b = this->bytes();
    std::fill(b.begin(), b.end(), std::byte{0});
}

MemoryBlock::MemoryBlock(std::span<const std::byte> contents) : size_(contents.size()) {
    std::tie(address_, serial_) = allocate_bytes(contents.size());
    // Whole-block copy, with no zero fill first that the copy would overwrite.
    if (!contents.empty()) {
        std::memcpy(bytes().data(), contents.data(), contents.size());
    }
}

MemoryBlock::~MemoryBlock() {
    release();
}

void MemoryBlock::release() {
    if (serial_ != 0) {
        free_block(address_, serial_);
    }
    address_ = {};
    size_ = 0;
    serial_ = 0;
}

MemoryBlock::MemoryBlock(MemoryBlock&& other) noexcept
    : address_(std::exchange(other.address_, {})),
      size_(std::exchange(other.size_, 0)),
      serial_(std::exchange(other.serial_, 0)) {}

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept {
    if (this != &other) {
        release();
        address_ = std::exchange(other.address_, {});
        size_ = std::exchange(other.size_, 0);
        serial_ = std::exchange(other.serial_, 0);
    }
    return *this;
}

std::span<std::byte> MemoryBlock::bytes() const {
    return bytes_at(address_, size_);
}

void reset_memory_blocks() {
    std::lock_guard lock(blocks_mutex);
    allocated_blocks.clear();
}

}  // namespace pc
