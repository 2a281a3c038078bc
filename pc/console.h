#pragma once
// The 80 x 25 colour text screen at B800 and a console on it that programs use like a CRT unit.
// CR, LF, BS and BEL act as on a PC; every other byte is a glyph of code page 437.

#include <cstdint>
#include <string>
#include <string_view>

namespace pc::console {

constexpr int COLUMNS = 80;
constexpr int ROWS = 25;

// Colour numbers of text mode: 0 black, 1 blue, 7 light grey, 15 bright white, ...
void set_colors(uint8_t foreground, uint8_t background);
void text_color(uint8_t foreground);
void text_background(uint8_t background);
uint8_t current_attribute();

// 1-based column and row.
void goto_xy(int column, int row);
int where_x();
int where_y();

// Writes at the cursor with wrap at column 80 and scrolling at row 25.
void write(std::string_view cp437);
void write_line(std::string_view cp437 = {});
// Fills the screen with blanks in the current colours; cursor to 1,1.
void clear_screen();

// Reading the buffer back (tests, the renderer, the screen dump).
uint8_t char_at(int column, int row);
uint8_t attribute_at(int column, int row);
// The row as UTF-8, trailing blanks kept.
std::string row_text(int row);

}  // namespace pc::console

namespace pc {

// Code page 437 to UTF-8; control bytes are shown as their glyphs.
std::string cp437_to_utf8(std::string_view cp437);
// The glyph of one byte as UTF-8.
std::string_view cp437_glyph(uint8_t byte);

// DOS standard output (handle 1): the host's standard output with code page 437 mapped to
// UTF-8. Carriage returns rewrite the line in place.
void write_standard_output(std::string_view cp437);

}  // namespace pc
