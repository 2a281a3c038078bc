/*
 * Splits text into words separated by spaces and converts between numbers and text. The word
 * functions build on skip_spaces and skip_word, which return the text's length when they run off
 * its end, so empty text gives empty results. Nothing is kept between calls.
 */
#include "ping/text_helpers.h"

#include <limits>

namespace ping {

namespace {

constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";

// Only the space character separates words; a tab belongs to a word.
size_t skip_spaces(std::string_view text, size_t at) {
    while (at < text.size() && text[at] == ' ') {
        ++at;
    }
    return at;
}

size_t skip_word(std::string_view text, size_t at) {
    while (at < text.size() && text[at] != ' ') {
        ++at;
    }
    return at;
}

int digit_value(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    // A digit too large for the base is refused as well: "b" is 11 in base 16 but -1 in base 10.
    return value < base ? value : -1;
}

}  // namespace

std::string hex_word_text(uint16_t value) {
    std::string text;
    for (int round = 0; round < 4; ++round) {
        // Digits come lowest first, so each goes in front: 0x1A2F grows as F, 2F, A2F, 1A2F.
        text.insert(text.begin(), HEX_DIGITS[value & 0xF]);
        value = static_cast<uint16_t>(value >> 4);
    }
    return text;
}

std::string first_word(std::string_view text) {
    const size_t start = skip_spaces(text, 0);
    return std::string(text.substr(start, skip_word(text, start) - start));
}

std::string after_first_word(std::string_view text) {
    return std::string(text.substr(skip_spaces(text, skip_word(text, skip_spaces(text, 0)))));
}

std::string take_first_word(std::string& text) {
    // The word must be copied out before text is overwritten.
    std::string word = first_word(text);
    text = after_first_word(text);
    return word;
}

int32_t text_to_integer(std::string_view text) {
    size_t at = skip_spaces(text, 0);
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    int base = 10;
    if (at < text.size() && text[at] == '$') {
        base = 16;
        ++at;
    }
    // A sign or "$" with nothing after it counts as 0.
    if (at == text.size()) {
        return 0;
    }
    // The magnitude may reach one past the largest positive value, for the most negative one.
    constexpr int64_t LIMIT = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    for (; at < text.size(); ++at) {
        const int digit = digit_value(text[at], base);
        // One bad character voids the whole number, a trailing space included: "-$10" gives -16,
        // "12 " gives 0.
        if (digit < 0) {
            return 0;
        }
        magnitude = magnitude * base + digit;
        // Checked after every digit, so the 64-bit magnitude cannot overflow however long the text
        // is.
        if (magnitude > LIMIT) {
            return 0;
        }
    }
    if (!negative && magnitude == LIMIT) {
        return 0;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

int32_t clamp(int32_t value, int32_t low, int32_t high) {
    // Reversed limits leave the value unchanged.
    if (low > high) {
        return value;
    }
    if (value < low) {
        return low;
    }
    return value > high ? high : value;
}

}  // namespace ping
