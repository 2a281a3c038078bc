#pragma once
// The 80 x 25 colour text screen at B800 and a console on it that programs use like a CRT unit.
// CR, LF, BS and BEL act as on a PC; every other byte is a glyph of code page 437.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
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

// Writes at the cursor with wrap at column 80 and scrolling at row 25. Writing the last cell of
// row 25 leaves the scroll owed: the next byte written scrolls first, while a cursor move or a
// clear cancels it, so a program can paint row 25 to its last column without losing row 1.
void write(std::string_view cp437);
void write_line(std::string_view cp437 = {});
// Fills the screen with blanks in the current colours; cursor to 1,1.
void clear_screen();

// Reading the buffer back (tests, the renderer, the screen dump).
uint8_t char_at(int column, int row);
uint8_t attribute_at(int column, int row);
// The row as UTF-8, trailing blanks kept.
std::string row_text(int row);
// The whole buffer: character and attribute per cell, row by row.
std::span<const std::byte> buffer();

// Back to the state at boot: the buffer blank in light grey on black, cursor 1,1, nothing owed
// or pending. The screen calls it at start.
void reset();

// Counts what programs do to the screen (writes, clears, cursor moves): the renderer starts at
// the first one and draws only after a change.
uint64_t activity_count();

// Every line a program completes through the console (the text since the last line end or cursor
// move, without the line end) goes to the sink; text mode prints them. Cursor positioning and
// clearing discard the text pending, so repaints of fixed rows never make a line.
using LineSink = std::function<void(std::string_view cp437)>;
void set_line_sink(LineSink sink);
// The text written since the last line end or cursor move.
std::string_view pending_line();

}  // namespace pc::console

namespace pc {

// DOS standard output (handle 1): the host's standard output with code page 437 mapped to
// UTF-8. Carriage returns rewrite the line in place; CR, LF, BS and TAB reach the host as they are,
// BEL is the (silent) speaker, every other byte is its glyph. While the full-screen renderer
// draws the terminal, the text goes through the console instead, so it shows on the screen.
void write_standard_output(std::string_view cp437);

}  // namespace pc
