#pragma once
// Code page 437, the PC's character set, as Unicode: what a byte on the screen shows.

#include <cstdint>
#include <string>
#include <string_view>

namespace pc {

// The Unicode code point of the glyph of one byte.
char32_t cp437_code_point(uint8_t byte);
// Code page 437 to UTF-8; control bytes are shown as their glyphs.
std::string cp437_to_utf8(std::string_view cp437);
// The glyph of one byte as UTF-8.
std::string_view cp437_glyph(uint8_t byte);

}  // namespace pc
