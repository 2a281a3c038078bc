// The clock, the checksum and the text helpers.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "pc/bios.h"
#include "pc/text_case.h"
#include "ping/checksum.h"
#include "ping/text_helpers.h"
#include "ping/timing.h"
#include "tests/ping/ping_fixture.h"

namespace {

using namespace ping;

TEST(ChecksumTest, SumsWordsLowByteFirstWithEndAroundCarry) {
    // The worked example of RFC 1071: the sum ddf2 in network order, stored low byte first.
    const std::array<uint8_t, 8> data{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(internet_checksum(0, data), 0x0D22);
    // A last odd byte is left out; the initial sum is added in.
    const std::array<uint8_t, 9> odd{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7, 0xAB};
    EXPECT_EQ(internet_checksum(0, odd), 0x0D22);
    EXPECT_EQ(internet_checksum(0x0D22, data), static_cast<uint16_t>(~0xFFFF));
    // Carries that pile up: every word 0xFFFF.
    const std::vector<uint8_t> ones(64, 0xFF);
    EXPECT_EQ(internet_checksum(0xFFFF, ones), 0x0000);
}

TEST(ChecksumTest, AMessageCarryingItsChecksumSumsToZero) {
    // Odd data with its zero byte appended, as the echo request is checksummed.
    std::vector<uint8_t> message{8, 0, 0, 0, 0x34, 0x12, 0x00, 0x07, 0x55, 0x55, 0x55, 0};
    const uint16_t checksum = internet_checksum(0, message);
    message[2] = static_cast<uint8_t>(checksum & 0xFF);
    message[3] = static_cast<uint8_t>(checksum >> 8);
    EXPECT_EQ(internet_checksum(0, message), 0);
}

TEST(TextHelpersTest, HexWordText) {
    EXPECT_EQ(hex_word_text(0), "0000");
    EXPECT_EQ(hex_word_text(0xFFFF), "FFFF");
    EXPECT_EQ(hex_word_text(0x00FF), "00FF");
    EXPECT_EQ(hex_word_text(0x3CA1), "3CA1");
}

TEST(TextHelpersTest, WordsAreSeparatedBySpacesOnly) {
    std::string text = "  first  second third";
    EXPECT_EQ(take_first_word(text), "first");
    EXPECT_EQ(text, "second third");
    EXPECT_EQ(first_word("a,b c"), "a,b");
    EXPECT_EQ(after_first_word("   "), "");
    EXPECT_EQ(first_word(""), "");
    EXPECT_EQ(pc::lower_case("Ab.Z-\x80"), "ab.z-\x80");
}

TEST(TextHelpersTest, TextToInteger) {
    struct Case {
        std::string_view text;
        int32_t value;
    };
    const Case cases[] = {
        {"512", 512},
        {" 512", 512},
        {"512 ", 0},
        {"$200", 512},
        {"$ff", 255},
        {"-$10", -16},
        {"+7", 7},
        {"-12", -12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"$", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", 0},
        {"-2147483648", INT32_MIN},
        {"$80000000", 0},
        {"99999999999999999999", 0},
        {"12a", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_to_integer(c.text), c.value) << c.text;
    }
}

TEST(TextHelpersTest, Clamp) {
    EXPECT_EQ(clamp(0, 16, 1024), 16);
    EXPECT_EQ(clamp(5000, 16, 4096), 4096);
    EXPECT_EQ(clamp(100, 16, 4096), 100);
    EXPECT_EQ(clamp(5, 10, 1), 5);  // no range: unchanged
}

class ClockTest : public PingTest {};

TEST_F(ClockTest, DeadlinesInTicks) {
    pc::manual_clock::set_time(12, 0, 0);
    const uint32_t now = clock_ticks();
    EXPECT_TRUE(deadline_passed(deadline_after(0)));
    EXPECT_EQ(deadline_after(1000), now + 18);
    EXPECT_EQ(deadline_after(27), now);
    EXPECT_EQ(deadline_after(28), now + 1);
    const uint32_t deadline = deadline_after(1000);
    pc::manual_clock::advance_ticks(17);
    EXPECT_FALSE(deadline_passed(deadline));
    pc::manual_clock::advance_ticks(1);
    EXPECT_TRUE(deadline_passed(deadline));
}

TEST_F(ClockTest, MidnightDoesNotRestartTheCount) {
    pc::manual_clock::set_ticks(pc::TICKS_PER_DAY - 3);
    const uint32_t deadline = deadline_after(1000);  // 18 ticks, 15 of them after midnight
    pc::manual_clock::advance_ticks(10);
    EXPECT_LT(pc::bios_tick_count(), 10u);
    EXPECT_FALSE(deadline_passed(deadline));
    // The day's last tick is a fraction short, so the count after midnight may read one less.
    pc::manual_clock::advance_ticks(9);
    EXPECT_TRUE(deadline_passed(deadline));
    EXPECT_NEAR(double(clock_ticks()), double(pc::TICKS_PER_DAY - 3 + 19), 1.0);
}

}  // namespace
