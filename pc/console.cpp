// The console on the text buffer at B800, as a CRT unit drives it: colours, a 1-based cursor,
// writing with wrap at column 80 and scrolling at row 25.

#include "pc/console.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "pc/cp437.h"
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

constexpr uint32_t ACTING_BYTES =
    (1U << CARRIAGE_RETURN) | (1U << LINE_FEED) | (1U << BACKSPACE) | (1U << BELL);

bool acts_on_screen(uint8_t byte) {
    return byte < 32 && ((ACTING_BYTES >> byte) & 1U) != 0;
}

// The glyphs at the start of text that land on the cursor's row, in one pass over the row's
// cells; the count written (0 when text starts with a byte that acts). Each glyph takes the cell
// at the cursor in the current colours and the next place of the pending line; the cursor wraps
// after column 80, and after the last cell of row 25 the scroll is owed. Nothing is owed on the
// way: the caller settles a scroll first, and only the last cell of row 25 makes one.
// True when one of the eight bytes of a word is below 32 (a byte from 128 up is not).
constexpr bool holds_byte_below_32(uint64_t bytes) {
    constexpr uint64_t LOW = 0x2020202020202020;
    constexpr uint64_t HIGH = 0x8080808080808080;
    return ((bytes - LOW) & ~bytes & HIGH) != 0;
}

size_t put_glyph_run(std::string_view text) {
    ConsoleState& console = state();
    const size_t limit = std::min(text.size(), static_cast<size_t>(COLUMNS - console.column + 1));
    // Eight bytes at a time while none of them can act, then byte by byte.
    size_t count = 0;
    for (uint64_t bytes = 0; count + sizeof bytes <= limit; count += sizeof bytes) {
        std::memcpy(&bytes, text.data() + count, sizeof bytes);
        if (holds_byte_below_32(bytes)) {
            break;
        }
    }
    while (count < limit && !acts_on_screen(static_cast<uint8_t>(text[count]))) {
        ++count;
    }
    if (count == 0) {
        return 0;
    }
    // The cells are made apart from the text, which the video buffer may not overlap, and copied
    // in at once.
    std::array<std::byte, ROW_BYTES> made;
    const auto attribute = std::byte{console.attribute};
    for (size_t i = 0; i < count; ++i) {
        made[i * CELL_BYTES] = static_cast<std::byte>(text[i]);
        made[i * CELL_BYTES + 1] = attribute;
    }
    std::memcpy(
        cells().subspan(cell_offset(console.column, console.row), count * CELL_BYTES).data(),
        made.data(), count * CELL_BYTES);

    std::string& pending = console.pending;
    const size_t rewritten = std::min(count, pending.size() - console.pending_position);
    pending.replace(console.pending_position, rewritten, text.data(), rewritten);
    pending.append(text.data() + rewritten, count - rewritten);
    console.pending_position += count;

    console.column += static_cast<int>(count);
    if (console.column <= COLUMNS) {
        return count;
    }
    console.column = 1;
    if (console.row < ROWS) {
        ++console.row;
    } else {
        console.scroll_owed = true;
        console.owed_attribute = console.attribute;
    }
    return count;
}

// CR, LF, BS or BEL.
void act_on(uint8_t byte) {
    ConsoleState& console = state();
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
        default:
            // BEL: the speaker; this PC has none to sound.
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
    // Runs of glyphs go a row at a time, each byte that acts by itself; a scroll owed is made
    // before whatever byte comes next.
    for (size_t at = 0; at < cp437.size();) {
        settle_owed_scroll();
        const size_t written = put_glyph_run(cp437.substr(at));
        if (written != 0) {
            at += written;
        } else {
            act_on(static_cast<uint8_t>(cp437[at++]));
        }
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
