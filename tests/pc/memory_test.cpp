/*
 * Tests the emulated one-mebibyte memory and the allocator that hands out blocks of it. A
 * segment:offset pair means byte segment * 16 + offset, so different pairs can name the same byte.
 * A MemoryBlock owns a run of 16-byte paragraphs and frees it when destroyed or assigned over. The
 * allocator's state is shared, so the fixture resets it before and after each test.
 */
#include "pc/memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace {

using pc::FarPtr;

class MemoryTest : public ::testing::Test {
  protected:
    MemoryTest() {
        pc::clear_memory();
        pc::reset_memory_blocks();
    }
    ~MemoryTest() override { pc::reset_memory_blocks(); }
};

TEST_F(MemoryTest, WordsAreLittleEndianAndSegmentsOverlap) {
    pc::write32(pc::BIOS_TICK_COUNT, 0x11223344);
    // 0040:006C and 0000:046C are the same bytes.
    EXPECT_EQ(pc::read8(FarPtr{0x0000, 0x046C}), 0x44);
    EXPECT_EQ(pc::read8(FarPtr{0x0000, 0x046F}), 0x11);
    // 0046:000D is 0x460 + 0xD = 0x46D, the second byte of the value. The bytes there are 0x33 and
    // 0x22, which read as 0x2233.
    EXPECT_EQ(pc::read16(FarPtr{0x0046, 0x000D}), 0x2233);
    EXPECT_EQ(pc::read32(FarPtr{0x0046, 0x000C}), 0x11223344u);

    pc::write16(FarPtr{0x2000, 0x0001}, 0xBEEF);
    EXPECT_EQ(pc::read8(FarPtr{0x2000, 0x0001}), 0xEF);
    EXPECT_EQ(pc::read8(FarPtr{0x2000, 0x0002}), 0xBE);

    pc::write_text(FarPtr{0x2000, 0x0010}, "TCP_DRVR");
    EXPECT_EQ(pc::text_at(FarPtr{0x2001, 0x0000}, 8), "TCP_DRVR");
}

TEST_F(MemoryTest, AccessesPastOneMebibyteAreRefused) {
    // FFFF:000F is 0xFFFF0 + 0xF = 0xFFFFF, the last byte. The next address is refused and does
    // not wrap round to 0.
    constexpr FarPtr last_byte{0xFFFF, 0x000F};
    constexpr FarPtr past_the_end{0xFFFF, 0x0010};
    EXPECT_NO_THROW(pc::bytes_at(last_byte, 1));
    EXPECT_THROW(pc::bytes_at(last_byte, 2), std::out_of_range);
    EXPECT_THROW(pc::read32(last_byte + 0xFFFF), std::out_of_range);
    EXPECT_THROW(pc::read8(past_the_end), std::out_of_range);
    EXPECT_THROW(pc::write16(past_the_end, 1), std::out_of_range);
}

TEST_F(MemoryTest, BlocksAreZeroedParagraphAlignedAndReusedFirstFit) {
    pc::MemoryBlock first(100);
    EXPECT_EQ(first.address(), (FarPtr{pc::FIRST_FREE_SEGMENT, 0}));
    first.bytes()[5] = std::byte{0xAA};
    FarPtr first_address = first.address();
    pc::MemoryBlock second(16);
    // 100 bytes take 7 paragraphs.
    EXPECT_EQ(second.address().segment, pc::FIRST_FREE_SEGMENT + 7);

    first = pc::MemoryBlock();  // freed
    // The freed gap is 7 paragraphs long and this block needs 2, so first fit places it there,
    // over the 0xAA written at byte 5.
    pc::MemoryBlock small(32);
    EXPECT_EQ(small.address(), first_address);
    EXPECT_EQ(small.bytes()[5], std::byte{0}) << "a new block starts zeroed";

    pc::MemoryBlock moved(std::move(second));
    // A block that was moved from has a null address, which leaves the paragraphs with one owner.
    EXPECT_TRUE(second.address().is_null());
    EXPECT_EQ(moved.address().segment, pc::FIRST_FREE_SEGMENT + 7);
}

TEST_F(MemoryTest, ConventionalMemoryRunsOut) {
    // The last free segment is itself usable, hence the + 1; each segment step is one 16-byte
    // paragraph.
    constexpr size_t conventional =
        (size_t{pc::LAST_FREE_SEGMENT} + 1 - pc::FIRST_FREE_SEGMENT) * 16;
    pc::MemoryBlock all(conventional);
    EXPECT_THROW(pc::MemoryBlock(1), std::bad_alloc);
    all = pc::MemoryBlock();
    EXPECT_NO_THROW(pc::MemoryBlock{conventional});
    EXPECT_THROW(pc::MemoryBlock{conventional + 1}, std::bad_alloc);
    EXPECT_THROW(pc::MemoryBlock(size_t{pc::MEMORY_SIZE} + 1), std::bad_alloc);
}

TEST_F(MemoryTest, BlockOutlivingAResetLeavesTheBlockNowInItsPlaceAlone) {
    auto stale = std::make_unique<pc::MemoryBlock>(64);
    pc::reset_memory_blocks();
    pc::MemoryBlock current(64);
    ASSERT_EQ(current.address(), stale->address());
    stale.reset();
    // Had the stale block freed the paragraphs at its address, first fit would give them out again
    // here, on top of the current block.
    EXPECT_NE(pc::MemoryBlock(64).address(), current.address());
}

TEST_F(MemoryTest, ReadWatchSeesEveryReadOfItsByteOnly) {
    FarPtr flag{0x3000, 0x0004};
    int reads = 0;
    pc::set_read_watch(flag, [&] { ++reads; });
    pc::read8(flag);
    pc::read8(flag);
    pc::read8(flag + 1);
    EXPECT_EQ(reads, 2);
    // An empty function removes the watch. The callback holds a reference to a local, so it must
    // not stay installed after the test returns.
    pc::set_read_watch(flag, {});
    pc::read8(flag);
    EXPECT_EQ(reads, 2);
}

}  // namespace
