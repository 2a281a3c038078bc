// The console on the text buffer: wrap, scroll, colours, control bytes, completed lines.

#include "pc/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/screen.h"

namespace pc {
namespace {

using console::attribute_at;
using console::char_at;
using console::COLUMNS;
using console::goto_xy;
using console::row_text;
using console::ROWS;
using console::set_colors;
using console::where_x;
using console::where_y;
using console::write;
using console::write_line;

constexpr uint8_t BLACK = 0;
constexpr uint8_t BLUE = 1;
constexpr uint8_t LIGHT_GREY = 7;
constexpr uint8_t BRIGHT_WHITE = 15;

// The first `count` bytes of a row's UTF-8 text.
std::string row_start(int row, size_t count) {
    return row_text(row).substr(0, count);
}
std::string row_start(int row, std::string_view expected) {
    return row_start(row, expected.size());
}

std::string blanks(size_t count) {
    return std::string(count, ' ');
}

class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override { screen_start(BootOptions{}); }
    void TearDown() override {
        console::set_line_sink({});
        screen_finish();
    }
};

TEST_F(ConsoleTest, StartsBlankLightGreyOnBlackAtTheHome) {
    for (int row = 1; row <= ROWS; ++row) {
        EXPECT_EQ(row_text(row), blanks(COLUMNS));
        EXPECT_EQ(attribute_at(1, row), 0x07);
        EXPECT_EQ(attribute_at(COLUMNS, row), 0x07);
    }
    EXPECT_EQ(where_x(), 1);
    EXPECT_EQ(where_y(), 1);
}

TEST_F(ConsoleTest, WrapsAtColumn80) {
    write(std::string(COLUMNS + 5, 'a'));
    EXPECT_EQ(row_text(1), std::string(COLUMNS, 'a'));
    EXPECT_EQ(row_text(2), std::string(5, 'a') + blanks(COLUMNS - 5));
    EXPECT_EQ(where_x(), 6);
    EXPECT_EQ(where_y(), 2);

    // Exactly 80 glyphs put the cursor on the next row, so a line end after them skips a row.
    goto_xy(1, 10);
    write_line(std::string(COLUMNS, 'b'));
    EXPECT_EQ(where_y(), 12);
}

TEST_F(ConsoleTest, ScrollsTheWholeScreenAtRow25) {
    goto_xy(1, 1);
    write("first");
    goto_xy(1, 2);
    write("second");
    set_colors(BRIGHT_WHITE, BLUE);
    goto_xy(1, ROWS);
    write_line("bottom");

    EXPECT_EQ(row_start(1, 6), "second");
    EXPECT_EQ(row_start(ROWS - 1, 6), "bottom");
    EXPECT_EQ(row_text(ROWS), blanks(COLUMNS));
    // The new row is blank in the current colours.
    EXPECT_EQ(attribute_at(1, ROWS), 0x1F);
    EXPECT_EQ(attribute_at(COLUMNS, ROWS), 0x1F);
    EXPECT_EQ(where_x(), 1);
    EXPECT_EQ(where_y(), ROWS);

    // Text longer than the rest of row 25 wraps into a new bottom row.
    write(std::string(COLUMNS + 3, 'w'));
    EXPECT_EQ(row_text(ROWS - 1), std::string(COLUMNS, 'w'));
    EXPECT_EQ(row_start(ROWS, 4), "www ");
    EXPECT_EQ(row_start(ROWS - 2, 6), "bottom");
}

TEST_F(ConsoleTest, ColoursMakeTheAttributeByte) {
    set_colors(BRIGHT_WHITE, BLUE);
    EXPECT_EQ(console::current_attribute(), 0x1F);
    write("X");
    set_colors(BLACK, LIGHT_GREY);
    write("Y");
    console::text_color(0x8E);  // yellow, blinking
    write("Z");
    console::text_background(9);  // backgrounds are 0 to 7, as on a CRT unit
    write("W");

    EXPECT_EQ(attribute_at(1, 1), 0x1F);
    EXPECT_EQ(attribute_at(2, 1), 0x70);
    EXPECT_EQ(attribute_at(3, 1), 0xFE);
    EXPECT_EQ(attribute_at(4, 1), 0x9E);
    EXPECT_EQ(char_at(1, 1), 'X');

    console::clear_screen();
    EXPECT_EQ(attribute_at(40, 12), 0x9E);
    EXPECT_EQ(char_at(40, 12), ' ');
    EXPECT_EQ(where_x(), 1);
    EXPECT_EQ(where_y(), 1);
}

TEST_F(ConsoleTest, ControlBytesActAsOnAPc) {
    struct Case {
        std::string written;
        std::string row1;
        std::string row2;
        int x;
        int y;
    };
    const std::vector<Case> cases = {
        {"abc\rX", "Xbc", "", 2, 1},
        {"ab\ncd", "ab", "  cd", 5, 2},  // a line feed keeps the column
        {"ab\r\ncd", "ab", "cd", 3, 2},
        {"abc\b\bX", "aXc", "", 3, 1},
        {"\b\bX", "X", "", 2, 1},  // never before column 1
        {"a\ab", "ab", "", 3, 1},  // the bell takes no cell
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        console::clear_screen();
        write(c.written);
        EXPECT_EQ(row_start(1, c.row1.size() + 1), c.row1 + " ");
        EXPECT_EQ(row_start(2, c.row2.size() + 1), c.row2 + " ");
        EXPECT_EQ(where_x(), c.x);
        EXPECT_EQ(where_y(), c.y);
    }
}

TEST_F(ConsoleTest, EscapeAndCsiBytesAreGlyphs) {
    write(
        "\x1b[2J\x9b"
        "1m\x7f");
    EXPECT_EQ(char_at(1, 1), 0x1B);
    EXPECT_EQ(char_at(5, 1), 0x9B);
    EXPECT_EQ(char_at(8, 1), 0x7F);
    EXPECT_EQ(row_text(1).substr(0, std::string("←[2J¢1m⌂").size()), "←[2J¢1m⌂");
    EXPECT_EQ(where_x(), 9);
}

// Writing the last cell of row 25 owes the scroll: a cursor move cancels it, so a frame painted
// to the last column keeps row 1; anything written next pays it first, as on a CRT unit.
TEST_F(ConsoleTest, LastCellOfRow25OwesTheScroll) {
    write("top");
    goto_xy(1, ROWS);
    set_colors(BLACK, LIGHT_GREY);
    write(std::string(COLUMNS, '='));
    EXPECT_EQ(row_start(1, 3), "top");
    EXPECT_EQ(row_text(ROWS), std::string(COLUMNS, '='));
    EXPECT_EQ(where_x(), 1);
    EXPECT_EQ(where_y(), ROWS);

    goto_xy(1, 1);
    EXPECT_EQ(row_start(1, 3), "top");
    EXPECT_EQ(row_text(ROWS), std::string(COLUMNS, '='));

    // Paid by the next glyph, in the colours of the moment it fell due.
    goto_xy(COLUMNS, ROWS);
    write("y");
    set_colors(BRIGHT_WHITE, BLUE);
    write("z");
    EXPECT_EQ(row_text(ROWS - 1), std::string(COLUMNS - 1, '=') + "y");
    EXPECT_EQ(row_start(ROWS, 2), "z ");
    EXPECT_EQ(attribute_at(1, ROWS), 0x1F);
    EXPECT_EQ(attribute_at(2, ROWS), 0x70);

    // Paid by a line end too: a full bottom row and CR LF scroll twice, as they do elsewhere.
    goto_xy(1, ROWS);
    write_line(std::string(COLUMNS, 'q'));
    EXPECT_EQ(row_text(ROWS - 2), std::string(COLUMNS, 'q'));
    EXPECT_EQ(row_text(ROWS - 1), blanks(COLUMNS));
    EXPECT_EQ(where_y(), ROWS);
}

TEST_F(ConsoleTest, CursorPositionsOffTheScreenAreIgnored) {
    goto_xy(10, 5);
    for (auto [column, row] : {std::pair{0, 5}, {81, 5}, {10, 0}, {10, 26}}) {
        goto_xy(column, row);
        EXPECT_EQ(where_x(), 10);
        EXPECT_EQ(where_y(), 5);
    }
}

// The server's status screen: a frame painted without line ends, row 25 included, and the fixed
// rows repainted around each request line. The painted rows must be the intended ones, also
// once request lines reach row 25 and scroll.
class StatusFrameTest : public ConsoleTest {
  protected:
    static constexpr char VERTICAL = '\xB3';
    static constexpr char HORIZONTAL = '\xC4';
    static constexpr char TOP_LEFT = '\xDA';
    static constexpr char TOP_RIGHT = '\xBF';

    static void paint_title_row() {
        set_colors(LIGHT_GREY, BLACK);
        write(TOP_LEFT + std::string(28, HORIZONTAL));
        set_colors(BLACK, LIGHT_GREY);
        write(" THE ZARVO WEB SERVER ");
        set_colors(LIGHT_GREY, BLACK);
        write(std::string(28, HORIZONTAL) + TOP_RIGHT);
    }

    static void draw_frame() {
        set_colors(BRIGHT_WHITE, BLUE);
        console::clear_screen();
        set_colors(BLACK, LIGHT_GREY);
        write(blanks(COLUMNS));
        paint_title_row();
        set_colors(LIGHT_GREY, BLUE);
        for (int row = 3; row <= 24; ++row) {
            write(VERTICAL + blanks(78) + VERTICAL);
        }
        set_colors(BLACK, LIGHT_GREY);
        write(blanks(COLUMNS));
    }

    void show_status(const std::string& request_line) {
        set_colors(LIGHT_GREY, BLUE);
        goto_xy(1, ROWS);
        write(blanks(79) + VERTICAL);
        goto_xy(status_column, status_row);
        write_line(VERTICAL + request_line);
        status_row = where_y();
        status_column = where_x();
        goto_xy(1, 1);
        set_colors(BLACK, LIGHT_GREY);
        write((" IP:127.0.0.1 " + blanks(COLUMNS)).substr(0, COLUMNS));
        paint_title_row();
        goto_xy(1, ROWS);
        set_colors(BLACK, LIGHT_GREY);
        write(("  Press ESC to Quit " + blanks(COLUMNS)).substr(0, COLUMNS));
        goto_xy(1, 3);
        set_colors(LIGHT_GREY, BLUE);
        write(std::string(1, VERTICAL));
        goto_xy(2, 3);
        set_colors(BRIGHT_WHITE, BLUE);
        write(("  Nr Time" + blanks(78)).substr(0, 78));
        set_colors(LIGHT_GREY, BLUE);
        write(std::string(1, VERTICAL));
        goto_xy(status_column, status_row);
    }

    void expect_fixed_rows() {
        EXPECT_EQ(row_start(1, 14), " IP:127.0.0.1 ");
        EXPECT_EQ(attribute_at(1, 1), 0x70);
        EXPECT_EQ(char_at(1, 2), 0xDA);
        EXPECT_EQ(char_at(COLUMNS, 2), 0xBF);
        EXPECT_EQ(row_text(2).find(" THE ZARVO WEB SERVER "), std::string("┌").size() * 29);
        EXPECT_EQ(char_at(1, 3), 0xB3);
        EXPECT_EQ(char_at(COLUMNS, 3), 0xB3);
        EXPECT_EQ(attribute_at(2, 3), 0x1F);
        EXPECT_EQ(row_start(ROWS, 20), "  Press ESC to Quit ");
        EXPECT_EQ(attribute_at(COLUMNS, ROWS), 0x70);
    }

    int status_row = 4;
    int status_column = 1;
};

TEST_F(StatusFrameTest, FramePaintedToTheLastCellKeepsItsRows) {
    draw_frame();
    EXPECT_EQ(row_text(1), blanks(COLUMNS));
    EXPECT_EQ(attribute_at(1, 1), 0x70);
    EXPECT_EQ(char_at(1, 2), 0xDA);
    for (int row = 3; row <= 24; ++row) {
        EXPECT_EQ(char_at(1, row), 0xB3) << row;
        EXPECT_EQ(char_at(COLUMNS, row), 0xB3) << row;
    }
    EXPECT_EQ(attribute_at(COLUMNS, ROWS), 0x70);

    show_status("  1 request");
    expect_fixed_rows();
    EXPECT_EQ(row_start(4, "\u2502  1 request"), "\u2502  1 request");
    EXPECT_EQ(status_row, 5);
}

TEST_F(StatusFrameTest, RequestLinesScrollBetweenTheFixedRows) {
    draw_frame();
    for (int n = 1; n <= 30; ++n) {
        show_status(std::to_string(n));
    }
    expect_fixed_rows();
    EXPECT_EQ(status_row, ROWS);
    // Line 30 was printed on row 25 and scrolled up with the right border row 25 was given.
    EXPECT_EQ(row_start(24, "\u250230"), "\u250230");
    EXPECT_EQ(row_start(23, "\u250229"), "\u250229");
    EXPECT_EQ(char_at(COLUMNS, 24), 0xB3);
    EXPECT_EQ(attribute_at(COLUMNS, 24), 0x17);
    EXPECT_EQ(row_start(4, "\u250210"), "\u250210");
}

TEST_F(ConsoleTest, CompletedLinesGoToTheSinkOnce) {
    std::vector<std::string> lines;
    console::set_line_sink([&lines](std::string_view line) { lines.emplace_back(line); });

    write("abc");
    write_line("def");
    goto_xy(1, ROWS);
    write("  Press ESC to Quit ");  // a repaint of a fixed row
    goto_xy(1, 5);
    write("12345\rab\r\n");  // a line rewritten in place
    write("x\b\by\n");
    write_line();
    write(std::string(COLUMNS + 2, 'w'));  // wraps, one line all the same
    write("\r\n");

    const std::vector<std::string> expected = {"abcdef", "ab345", "y", "",
                                               std::string(COLUMNS + 2, 'w')};
    EXPECT_EQ(lines, expected);
    write("unfinished");
    EXPECT_EQ(console::pending_line(), "unfinished");
    console::clear_screen();
    EXPECT_EQ(console::pending_line(), "");
}

// Text written in one call acts as the same bytes written one at a time: wrap, the scroll owed
// after the last cell, control bytes inside a run, colour changes between calls.
TEST_F(ConsoleTest, OneWriteActsAsItsBytesOneByOne) {
    std::string text;
    for (int n = 0; n < 40; ++n) {
        text += std::string(static_cast<size_t>(n * 7 % 95), static_cast<char>('A' + n % 26));
        text += n % 3 == 0 ? "\r\n" : n % 3 == 1 ? "x\b\b\ay" : "ab\rc";
    }
    text += std::string(COLUMNS, '#');  // ends on the last cell of row 25, the scroll owed

    struct Outcome {
        std::vector<std::byte> cells;
        int column, row;
        std::string pending;
        std::vector<std::string> lines;
    };
    auto run = [&](bool bytewise) {
        screen_finish();
        screen_start(BootOptions{});
        Outcome outcome;
        console::set_line_sink(
            [&outcome](std::string_view line) { outcome.lines.emplace_back(line); });
        goto_xy(5, ROWS - 2);
        set_colors(BRIGHT_WHITE, BLUE);
        if (bytewise) {
            for (char c : text) {
                write(std::string_view(&c, 1));
            }
        } else {
            write(text);
        }
        set_colors(BLACK, LIGHT_GREY);
        write("z");  // settles the owed scroll in the new colours
        const auto cells = console::buffer();
        outcome.cells.assign(cells.begin(), cells.end());
        outcome.column = where_x();
        outcome.row = where_y();
        outcome.pending = console::pending_line();
        console::set_line_sink({});
        return outcome;
    };
    const Outcome whole = run(false);
    const Outcome bytewise = run(true);
    EXPECT_EQ(whole.cells, bytewise.cells);
    EXPECT_EQ(whole.column, bytewise.column);
    EXPECT_EQ(whole.row, bytewise.row);
    EXPECT_EQ(whole.pending, bytewise.pending);
    EXPECT_EQ(whole.lines, bytewise.lines);
    EXPECT_EQ(whole.row, ROWS);
    EXPECT_EQ(whole.column, 2);
    EXPECT_EQ(attribute_at(COLUMNS, ROWS - 1), 0x1F);
    EXPECT_EQ(attribute_at(1, ROWS), 0x70);
    EXPECT_EQ(attribute_at(2, ROWS), 0x1F);  // the row the scroll brought, in the owed colours
}

}  // namespace
}  // namespace pc
