#pragma once
// Text helpers of ping: hexadecimal words, words of a text, numbers, limits. Texts are byte
// strings of code page 437; only the space separates words. Case is pc/text_case.h's.

#include <cstdint>
#include <string>
#include <string_view>

namespace ping {

// Four upper-case hexadecimal digits, the most significant first (0x00FF gives 00FF).
std::string hex_word_text(uint16_t value);

// The first word after leading spaces.
std::string first_word(std::string_view text);
// Everything after the first word and the spaces that follow it; later words keep the spaces
// between them.
std::string after_first_word(std::string_view text);
// The first word; the text keeps what comes after it.
std::string take_first_word(std::string& text);

// Leading spaces, an optional sign, then decimal digits or "$" and hexadecimal digits (either
// case). Anything else in the text, no digits, or a value outside the signed 32-bit range
// gives 0.
int32_t text_to_integer(std::string_view text);

// The value limited to low..high; unchanged when low is greater than high.
int32_t clamp(int32_t value, int32_t low, int32_t high);

}  // namespace ping
