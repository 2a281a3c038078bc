// The console on the text buffer at B800, as a CRT unit drives it: colours, a 1-based cursor,
// writing with wrap at column 80 and scrolling at row 25.

#include "pc/console.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pc/memory.h"

namespace pc::console {

namespace {

constexpr uint8_t CARRIAGE_RETURN = 0x0D;
constexpr uint8_t LINE_FEED = 0x0A;
constexpr uint8_t BACKSPACE = 0x08;
constexpr uint8_t BELL = 0x07;
constexpr uint8_t BLANK = 0x20;
constexpr uint8_t LIGHT_GREY_ON_BLACK = 0x07;

constexpr size_t CELL_BYTES = 2;
constexpr size_t ROW_BYTES = COLUMNS * CELL_BYTES;
constexpr size_t BUFFER_BYTES = ROWS * ROW_BYTES;

struct ConsoleState {
    uint8_t attribute = LIGHT_GREY_ON_BLACK;
    int column = 1;
    int row = 1;
    // Set by writing the last cell of row 25: the scroll a CRT unit does at once waits for the
    // next byte written, in the colours of the moment it became due.
    bool scroll_owed = false;
    uint8_t owed_attribute = LIGHT_GREY_ON_BLACK;
    // The text since the last line end or cursor move, and where the next glyph lands in it (a
    // carriage return rewrites the line from its start).
    std::string pending;
    size_t pending_position = 0;
    LineSink line_sink;
    uint64_t activity = 0;
};

ConsoleState& state() {
    static ConsoleState console;
    return console;
}

std::span<std::byte> cells() {
    return bytes_at(TEXT_VIDEO_MEMORY, BUFFER_BYTES);
}

size_t cell_offset(int column, int row) {
    return static_cast<size_t>(row - 1) * ROW_BYTES + static_cast<size_t>(column - 1) * CELL_BYTES;
}

bool on_screen(int column, int row) {
    return column >= 1 && column <= COLUMNS && row >= 1 && row <= ROWS;
}

void fill_row(std::span<std::byte> row, uint8_t attribute) {
    for (size_t i = 0; i < row.size(); i += CELL_BYTES) {
        row[i] = std::byte{BLANK};
        row[i + 1] = std::byte{attribute};
    }
}

void scroll_up(uint8_t attribute) {
    auto buffer = cells();
    std::memmove(buffer.data(), buffer.data() + ROW_BYTES, BUFFER_BYTES - ROW_BYTES);
    fill_row(buffer.subspan(BUFFER_BYTES - ROW_BYTES), attribute);
}

void discard_pending_line() {
    state().pending.clear();
    state().pending_position = 0;
}

void settle_owed_scroll() {
    ConsoleState& console = state();
    if (console.scroll_owed) {
        console.scroll_owed = false;
        scroll_up(console.owed_attribute);
    }
}

void line_feed() {
    ConsoleState& console = state();
    if (console.row == ROWS) {
        scroll_up(console.attribute);
    } else {
        ++console.row;
    }
    std::string line = std::exchange(console.pending, {});
    console.pending_position = 0;
    if (console.line_sink) {
        console.line_sink(line);
    }
}

void put_glyph(uint8_t glyph) {
    ConsoleState& console = state();
    auto cell = cells().subspan(cell_offset(console.column, console.row), CELL_BYTES);
    cell[0] = std::byte{glyph};
    cell[1] = std::byte{console.attribute};

    if (console.pending_position < console.pending.size()) {
        console.pending[console.pending_position] = static_cast<char>(glyph);
    } else {
        console.pending.push_back(static_cast<char>(glyph));
    }
    ++console.pending_position;

    if (++console.column <= COLUMNS) {
        return;
    }
    console.column = 1;
    if (console.row < ROWS) {
        ++console.row;
    } else {
        console.scroll_owed = true;
        console.owed_attribute = console.attribute;
    }
}

void put_byte(uint8_t byte) {
    ConsoleState& console = state();
    settle_owed_scroll();
    switch (byte) {
        case CARRIAGE_RETURN:
            console.column = 1;
            console.pending_position = 0;
            break;
        case LINE_FEED:
            line_feed();
            break;
        case BACKSPACE:
            if (console.column > 1) {
                --console.column;
            }
            if (console.pending_position > 0) {
                --console.pending_position;
            }
            break;
        case BELL:
            // The speaker; this PC has none to sound.
            break;
        default:
            put_glyph(byte);
            break;
    }
}

}  // namespace

void set_colors(uint8_t foreground, uint8_t background) {
    text_color(foreground);
    text_background(background);
}

// As a CRT unit: the foreground keeps its blink bit, the background takes colours 0 to 7.
void text_color(uint8_t foreground) {
    uint8_t& attribute = state().attribute;
    attribute = static_cast<uint8_t>((attribute & 0x70) | (foreground & 0x8F));
}

void text_background(uint8_t background) {
    uint8_t& attribute = state().attribute;
    attribute = static_cast<uint8_t>((attribute & 0x8F) | ((background & 0x07) << 4));
}

uint8_t current_attribute() {
    return state().attribute;
}

void goto_xy(int column, int row) {
    // A CRT unit ignores a position off the screen.
    if (!on_screen(column, row)) {
        return;
    }
    ConsoleState& console = state();
    console.column = column;
    console.row = row;
    console.scroll_owed = false;
    discard_pending_line();
    ++console.activity;
}

int where_x() {
    return state().column;
}
int where_y() {
    return state().row;
}

void write(std::string_view cp437) {
    for (char c : cp437) {
        put_byte(static_cast<uint8_t>(c));
    }
    if (!cp437.empty()) {
        ++state().activity;
    }
}

void write_line(std::string_view cp437) {
    write(cp437);
    write("\r\n");
}

void clear_screen() {
    ConsoleState& console = state();
    fill_row(cells(), console.attribute);
    console.column = 1;
    console.row = 1;
    console.scroll_owed = false;
    discard_pending_line();
    ++console.activity;
}

uint8_t char_at(int column, int row) {
    if (!on_screen(column, row)) {
        return BLANK;
    }
    return std::to_integer<uint8_t>(cells()[cell_offset(column, row)]);
}

uint8_t attribute_at(int column, int row) {
    if (!on_screen(column, row)) {
        return 0;
    }
    return std::to_integer<uint8_t>(cells()[cell_offset(column, row) + 1]);
}

std::string row_text(int row) {
    std::string text;
    for (int column = 1; column <= COLUMNS; ++column) {
        text += cp437_glyph(char_at(column, row));
    }
    return text;
}

std::span<const std::byte> buffer() {
    return cells();
}

void reset() {
    ConsoleState& console = state();
    console.attribute = LIGHT_GREY_ON_BLACK;
    fill_row(cells(), console.attribute);
    console.column = 1;
    console.row = 1;
    console.scroll_owed = false;
    discard_pending_line();
}

uint64_t activity_count() {
    return state().activity;
}

void set_line_sink(LineSink sink) {
    state().line_sink = std::move(sink);
}

std::string_view pending_line() {
    return state().pending;
}

}  // namespace pc::console
