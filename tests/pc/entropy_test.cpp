// Random words: they differ from draw to draw and cover both bytes.

#include "pc/entropy.h"

#include <gtest/gtest.h>

#include <set>

TEST(EntropyTest, WordsVaryInBothBytes) {
    std::set<uint16_t> words;
    std::set<uint8_t> high_bytes;
    for (int draw = 0; draw < 64; ++draw) {
        const uint16_t word = pc::random_word();
        words.insert(word);
        high_bytes.insert(static_cast<uint8_t>(word >> 8));
    }
    // 64 uniform draws of 16 bits rarely repeat; a constant or a counter fails this.
    EXPECT_GT(words.size(), 56u);
    EXPECT_GT(high_bytes.size(), 32u);
}
