// Code page 437, DOS standard output, text mode, the dump file and the full-screen renderer.

#include "pc/screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pc/console.h"
#include "pc/cp437.h"
#include "pc/memory.h"
#include "pc/terminal_renderer.h"
#include "tests/support/temp_folder.h"

namespace pc {
namespace {

using console::COLUMNS;
using console::ROWS;

// A host file as the terminal or standard output; what was written is read back from it.
class CapturedOutput {
  public:
    // tmpfile() opens for both writing and reading and removes the file when it is closed, so one
    // stream serves the code under test and take(), and nothing is left on disk.
    CapturedOutput() : file_(std::tmpfile()) {}
    ~CapturedOutput() { std::fclose(file_); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::FILE* file() const { return file_; }

    // Everything written since the last call.
    std::string take() {
        // A stream that was just written may not be read until it is flushed or repositioned. The
        // flush pushes out the buffered bytes, and the seek then moves to the first byte not yet
        // handed out.
        std::fflush(file_);
        std::string bytes;
        std::fseek(file_, static_cast<long>(read_), SEEK_SET);
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) {
            bytes.append(chunk, n);
        }
        // Counts the bytes returned by all calls so far. After a first take() of 17 bytes the next
        // one starts at offset 17, so a test sees just what its latest step sent.
        read_ += bytes.size();
        // Going back from reading to writing needs a reposition too. The end is where the next
        // output has to land, or it would overwrite what is there.
        std::fseek(file_, 0, SEEK_END);
        return bytes;
    }

  private:
    std::FILE* file_;
    size_t read_ = 0;
};

// Decodes UTF-8; nothing when the bytes are not well-formed.
std::optional<std::u32string> decode_utf8(std::string_view bytes) {
    std::u32string decoded;
    for (size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<uint8_t>(bytes[i]);
        // The top bits of the lead byte give the length: 0xC2 >> 5 is 6, so two bytes; 0xE2 >> 4
        // is 14, so three. A stray continuation byte such as 0x9B matches no row and gives 0, so a
        // raw code page byte in the output is rejected.
        const int length = lead < 0x80         ? 1
                           : (lead >> 5) == 6  ? 2
                           : (lead >> 4) == 14 ? 3
                           : (lead >> 3) == 30 ? 4
                                               : 0;
        // Also catches a sequence cut off by the end of the input, which keeps the index in the
        // loop below in range.
        if (length == 0 || i + static_cast<size_t>(length) > bytes.size()) {
            return std::nullopt;
        }
        // The mask keeps the payload bits of the lead byte, 0x7F >> 3 = 0x0F for three bytes. E2
        // 96 88 starts as 2, becomes (2 << 6) | 0x16 = 0x96, then (0x96 << 6) | 0x08 = 0x2588, the
        // full block.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(bytes[i + static_cast<size_t>(k)]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            c = (c << 6) | (next & 0x3F);
        }
        decoded += c;
        i += static_cast<size_t>(length);
    }
    return decoded;
}

// The mode and the dump path vary from test to test; the clock is Manual in all of them. An empty
// path is the default, and DumpHoldsTheRowsAsUtf8 is the test that passes one.
BootOptions options_for(ScreenMode mode, std::string dump_path = {}) {
    BootOptions options;
    options.clock = ClockMode::Manual;
    options.screen = mode;
    options.screen_dump_path = std::move(dump_path);
    return options;
}

class ScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A terminal description does not say the size; the PC's screen is 80 x 25.
        setenv("LINES", "25", 1);
        // The last argument overwrites a value inherited from the shell that runs the tests.
        // TearDown removes both variables and does not put an inherited value back.
        setenv("COLUMNS", "80", 1);
        // Set before the test body runs, so that screen_start already finds the captured file as
        // its output.
        set_screen_output(out_.file(), "xterm-256color");
    }
    // screen_finish comes first, while the captured file is still the output. Several tests have
    // already called it themselves to check what it prints, so a second call has to be harmless.
    void TearDown() override {
        screen_finish();
        set_screen_output(nullptr);
        unsetenv("LINES");
        unsetenv("COLUMNS");
    }

    // Destroyed with the fixture, after TearDown, so the file is still open when screen_finish
    // writes its last bytes.
    CapturedOutput out_;
};

TEST(Cp437, GlyphsOfTheCodePage) {
    struct Case {
        uint8_t byte;
        std::string_view glyph;
    };
    const Case cases[] = {
        {0x00, " "}, {0x01, "☺"}, {0x07, "•"}, {0x0A, "◙"},      {0x0D, "♪"}, {0x1B, "←"},
        {0x1F, "▼"}, {0x20, " "}, {0x41, "A"}, {0x7E, "~"},      {0x7F, "⌂"}, {0x80, "Ç"},
        {0x9B, "¢"}, {0xB3, "│"}, {0xBF, "┐"}, {0xC4, "─"},      {0xDA, "┌"}, {0xDB, "█"},
        {0xE1, "ß"}, {0xE6, "µ"}, {0xFE, "■"}, {0xFF, "\u00A0"},
    };
    for (const Case& c : cases) {
        // The cast makes a failure print the number; a uint8_t would be streamed as a character.
        EXPECT_EQ(cp437_glyph(c.byte), c.glyph) << int(c.byte);
    }
    // ESC and 0x9B can both begin a terminal command. As glyphs, the clear-screen sequence ESC [2J
    // is just visible text.
    EXPECT_EQ(cp437_to_utf8("\x1b[2J\x9b\x07 ok"), "←[2J¢• ok");
}

TEST(Cp437, EveryByteIsOneDistinctPrintableGlyph) {
    // wcwidth() below depends on LC_CTYPE, and in the plain "C" locale it can answer -1 for
    // characters outside ASCII. The setting is for the whole process and stays after this test.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    std::set<char32_t> seen;
    // Starts at 1 because byte 0 has the same glyph as 0x20, a space, and would fail the check for
    // distinct glyphs.
    for (int byte = 1; byte < 256; ++byte) {
        const auto glyph = cp437_glyph(static_cast<uint8_t>(byte));
        const auto decoded = decode_utf8(glyph);
        // Asserts, because the lines below dereference the result and read its first character.
        ASSERT_TRUE(decoded.has_value()) << byte;
        ASSERT_EQ(decoded->size(), 1u) << byte;
        EXPECT_EQ((*decoded)[0], cp437_code_point(static_cast<uint8_t>(byte)));
        EXPECT_TRUE(seen.insert((*decoded)[0]).second) << byte;
        // One cell has to take exactly one terminal column. A glyph of width 2 would push the rest
        // of its row to the right.
        EXPECT_EQ(wcwidth(static_cast<wchar_t>((*decoded)[0])), 1) << byte;
    }
}

TEST_F(ScreenTest, StandardOutputIsUtf8WithItsLineControls) {
    screen_start(options_for(ScreenMode::None));
    write_standard_output("Trying 10.1.2.3\r\n");
    write_standard_output("10.1.2.3       id=    7\r");
    // Each kind of byte in one string: ESC and 0x9B become glyphs, TAB, BS and LF pass through as
    // controls, and BEL disappears from the expected output.
    write_standard_output("\x1b[2J\a\x9b\tend\b\n");
    EXPECT_EQ(out_.take(), "Trying 10.1.2.3\r\n10.1.2.3       id=    7\r←[2J¢\tend\b\n");
    // The console's first row is still blank, so in this mode standard output does not pass
    // through the screen cells.
    EXPECT_EQ(console::row_text(1), std::string(COLUMNS, ' '));
}

TEST_F(ScreenTest, TextModePrintsCompletedLinesOnce) {
    screen_start(options_for(ScreenMode::Text));
    console::set_colors(15, 1);
    console::clear_screen();
    // A full row of 80 blanks. If filling a row counted as ending a line, an empty line would come
    // out ahead of the expected text.
    console::write(std::string(COLUMNS, ' '));  // a frame row, never ended
    console::goto_xy(1, 4);
    console::write_line("\xb3  1 12:00:00  1 127.0.0.1 \x1b[31m");
    console::goto_xy(1, ROWS);
    // The cursor leaves this row without the line being ended, and its text appears in none of the
    // checks below. Moving away drops an unfinished line instead of printing it.
    console::write("  Press ESC to Quit ");
    console::goto_xy(1, 5);
    console::write("ZARVO WEB SERVER terminated");
    EXPECT_EQ(out_.take(), "│  1 12:00:00  1 127.0.0.1 ←[31m\n");
    // A refresh has nothing to add: the completed line was sent when it was written and must not
    // be repeated.
    screen_refresh();
    EXPECT_EQ(out_.take(), "");
    // The line the program had not ended when it stopped still reaches the user.
    screen_finish();
    EXPECT_EQ(out_.take(), "ZARVO WEB SERVER terminated\n");
}

TEST_F(ScreenTest, NoneModeShowsNothing) {
    screen_start(options_for(ScreenMode::None));
    console::write_line("hidden");
    screen_refresh();
    // Writing, refreshing and finishing have each had their chance to send something before the
    // single check.
    screen_finish();
    EXPECT_EQ(out_.take(), "");
}

TEST_F(ScreenTest, DumpHoldsTheRowsAsUtf8) {
    const testing_support::TempFolder folder("screen");
    const auto path = folder / "screen_dump.txt";
    // The dump is asked for together with mode None, so it has to work without a visible screen.
    screen_start(options_for(ScreenMode::None, path.string()));
    // The space after \xbf is needed in the source as well: a hex escape takes every hex digit
    // that follows, and A is one.
    console::write("\xda\xc4\xc4\xbf A\x1b");
    // The bottom right cell, column 80 of row 25. Filling it must not scroll the screen, or the
    // box drawn in row 1 would be gone from rows[0] below.
    console::goto_xy(COLUMNS, ROWS);
    console::write("\xb3");
    screen_finish();

    std::ifstream dump(path, std::ios::binary);
    std::stringstream contents;
    contents << dump.rdbuf();

    std::vector<std::string> rows;
    std::string row;
    while (std::getline(contents, row, '\n')) {
        rows.push_back(row);
    }
    // Asserts, because rows[ROWS - 1] is read below.
    ASSERT_EQ(rows.size(), static_cast<size_t>(ROWS));
    // getline() gives 25 rows whether or not the last one ends in a newline, so the final newline
    // needs its own check.
    EXPECT_EQ(contents.str().back(), '\n');
    for (const std::string& text : rows) {
        const auto decoded = decode_utf8(text);
        ASSERT_TRUE(decoded.has_value());
        // Counts characters, not bytes: a box-drawing glyph takes three bytes in UTF-8 but fills
        // one column.
        EXPECT_EQ(decoded->size(), static_cast<size_t>(COLUMNS));
    }
    // The text fills 7 cells (four of the box, a space, A and the arrow), which leaves 73 blanks
    // to make up 80.
    EXPECT_EQ(rows[0], "┌──┐ A←" + std::string(COLUMNS - 7, ' '));
    EXPECT_EQ(rows[1], std::string(COLUMNS, ' '));
    EXPECT_EQ(rows[ROWS - 1], std::string(COLUMNS - 1, ' ') + "│");
}

// The length of the terminal's own escape sequence at `at` (ESC [ parameters intermediates
// final, ESC ( or ) and a character set, ESC 7, 8, = or >); 0 when none begins there.
size_t escape_sequence_length(std::u32string_view text, size_t at) {
    if (at + 1 >= text.size() || text[at] != 0x1B) {
        return 0;
    }
    const char32_t kind = text[at + 1];
    // The character set is a third character that must be present; a sequence cut off after the
    // bracket counts as none.
    if (kind == '(' || kind == ')') {
        return at + 2 < text.size() ? 3 : 0;
    }
    if (kind == '7' || kind == '8' || kind == '=' || kind == '>') {
        return 2;
    }
    if (kind != '[') {
        return 0;
    }
    // For ESC [1;44m at 0, the scan starts at 2, passes the parameters 1;44 and stops at 6 on the
    // final m, so the length is 6 + 1 - 0 = 7. The parameter range also holds the question mark of
    // ESC [?1049h.
    size_t end = at + 2;
    while (end < text.size() && text[end] >= 0x30 && text[end] <= 0x3F) {
        ++end;
    }
    while (end < text.size() && text[end] >= 0x20 && text[end] <= 0x2F) {
        ++end;
    }
    return end < text.size() && text[end] >= 0x40 && text[end] <= 0x7E ? end + 1 - at : 0;
}

// Nothing of the buffer may reach the terminal as a control: every character the renderer sends
// is a glyph, a whole escape sequence of its own, or a cursor movement (CR, LF, BS, TAB); never
// BEL.
void expect_only_glyphs_and_escapes(std::string_view bytes) {
    const auto decoded = decode_utf8(bytes);
    // A failed assertion here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(decoded.has_value());
    const std::u32string_view text = *decoded;
    for (size_t at = 0; at < text.size();) {
        const char32_t c = text[at];
        if (c == 0x1B) {
            const size_t length = escape_sequence_length(text, at);
            EXPECT_NE(length, 0u) << "lone ESC at " << at;
            // A lone ESC has length 0. Stepping at least one character keeps the loop moving after
            // the failure is reported.
            at += std::max<size_t>(length, 1);
            continue;
        }
        const bool movement = c == '\r' || c == '\n' || c == '\b' || c == '\t';
        EXPECT_TRUE(c >= 0x20 || movement) << "control " << static_cast<uint32_t>(c);
        // DEL and the controls 0x80 to 0x9F, which some terminals obey. The limit stops short of
        // 0xA0 because U+00A0 is the glyph of byte 0xFF.
        EXPECT_FALSE(c >= 0x7F && c < 0xA0) << "control " << static_cast<uint32_t>(c);
        ++at;
    }
}

TEST_F(ScreenTest, RendererSendsOnlyItsOwnBytes) {
    screen_start(options_for(ScreenMode::None));
    // Mode None sends nothing of its own, so what arrives in the captured file comes from this
    // renderer.
    TerminalRenderer renderer("xterm-256color", out_.file());
    for (int byte = 0; byte < 256; ++byte) {
        // Built with an explicit length, since byte 0 would end a C string and never reach the
        // console.
        console::write(std::string(1, static_cast<char>(byte)));
    }
    renderer.draw();
    expect_only_glyphs_and_escapes(out_.take());

    console::goto_xy(1, 10);
    // BEL takes up no cell, so A and B end up side by side in the expected text.
    console::write("A\aB\x1b[2J\x9b");
    renderer.draw();
    const std::string update = out_.take();
    expect_only_glyphs_and_escapes(update);
    EXPECT_NE(update.find("AB←[2J¢"), std::string::npos);
    EXPECT_EQ(update.find('\a'), std::string::npos);
    EXPECT_EQ(update.find("\x1b[2J"), std::string::npos);

    // The bytes the console acts on, and ESC, put straight into the cells (as a program writing
    // video memory does) are glyphs there like any other, and reach the terminal as glyphs.
    const std::string cells = "[\a\b\t\n\r\x1b]";
    for (size_t i = 0; i < cells.size(); ++i) {
        // Row 12, counting from 1, and column 40, counting from 0: (11 * 80 + 40) * 2 = 1840 for
        // the first byte, 1842 for the next. A cell is two bytes, the character and then its
        // colours, so these writes leave the colours alone.
        const auto offset = static_cast<uint16_t>(((12 - 1) * COLUMNS + 40 + i) * 2);
        write8(FarPtr{TEXT_VIDEO_MEMORY.segment, offset}, static_cast<uint8_t>(cells[i]));
    }
    renderer.draw();
    const std::string glyphs = out_.take();
    expect_only_glyphs_and_escapes(glyphs);
    EXPECT_NE(glyphs.find("[•◘○◙♪←]"), std::string::npos) << testing::PrintToString(glyphs);
    // The helper above accepts BS and TAB as cursor movements, so it would not notice them coming
    // from a cell; here they must be absent altogether.
    for (const char control : {'\a', '\b', '\t'}) {
        EXPECT_EQ(glyphs.find(control), std::string::npos) << int(control);
    }

    renderer.draw();  // nothing changed: nothing sent
    EXPECT_EQ(out_.take(), "");
}

TEST_F(ScreenTest, RendererDrawsThePcColours) {
    screen_start(options_for(ScreenMode::None));
    TerminalRenderer renderer("xterm-256color", out_.file());
    // The first draw covers the whole screen. Throwing its bytes away leaves just the two coloured
    // letters in the update checked below.
    renderer.draw();
    out_.take();
    console::set_colors(15, 1);  // bright white on blue
    console::write("W");
    console::set_colors(6, 4);  // brown on red
    console::write("R");
    renderer.draw();
    const std::string update = out_.take();
    // The PC and the terminal number colours with the red and blue bits swapped. Blue is 1 on the
    // PC and 4 here, so background 1 becomes 44; brown, 6, becomes 3 and so 33; red, 4, becomes
    // 41. Bright white, 15, is 90 + 7 = 97.
    EXPECT_NE(update.find("\x1b[97m"), std::string::npos);
    EXPECT_NE(update.find("\x1b[44m"), std::string::npos);
    EXPECT_NE(update.find("\x1b[33m"), std::string::npos);
    EXPECT_NE(update.find("\x1b[41m"), std::string::npos);
}

TEST_F(ScreenTest, TtyModeTakesTheTerminalOnlyForConsoleActivity) {
    screen_start(options_for(ScreenMode::Tty));
    write_standard_output("PING 10.1.2.3\r\n10.1.2.3 id=1\r");
    // The console has not been written to, so the refresh adds no byte and the text stays as it
    // was sent, without escape sequences.
    screen_refresh();
    EXPECT_EQ(out_.take(), "PING 10.1.2.3\r\n10.1.2.3 id=1\r");

    console::write("status");
    screen_refresh();
    const std::string drawn = out_.take();
    EXPECT_NE(drawn.find('\x1b'), std::string::npos);
    EXPECT_NE(drawn.find("status"), std::string::npos);

    // Standard output now goes through the console onto the drawn screen.
    write_standard_output("\r\nout\ta");
    // CR LF moves to row 2, and the tab after the three letters goes on to column 9: five blanks,
    // then the a.
    EXPECT_EQ(console::row_text(2).substr(0, 10), "out     a ");
    screen_refresh();
    EXPECT_NE(out_.take().find("out"), std::string::npos);

    screen_finish();
    // The terminal restores its own screen on leaving, so the rows follow as plain text.
    const std::string left = out_.take();
    const std::string rows = "status\nout     a\n";
    // Keeps the subtraction below from wrapping around. Only the tail is compared because the
    // sequences that leave the full screen come first.
    ASSERT_GE(left.size(), rows.size());
    EXPECT_EQ(left.substr(left.size() - rows.size()), rows);
}

TEST_F(ScreenTest, SuspendedScreenIsDrawnWholeOnResume) {
    screen_start(options_for(ScreenMode::Tty));
    console::write("drawn before");
    screen_refresh();
    // Drops the first drawing, so the sequences found below belong to the suspend and the resume.
    out_.take();
    const std::string leave_alternate_screen = "\x1b[?1049l";
    const std::string enter_alternate_screen = "\x1b[?1049h";

    screen_suspend();
    EXPECT_NE(out_.take().find(leave_alternate_screen), std::string::npos);
    console::write(" and after");
    screen_refresh();  // still the shell's: nothing drawn
    EXPECT_EQ(out_.take(), "");

    screen_resume();
    const std::string redrawn = out_.take();
    EXPECT_NE(redrawn.find(enter_alternate_screen), std::string::npos);
    // The first half was already on the terminal before the suspend. An update of changed cells
    // alone would send just the second half, so finding both together shows a whole redraw.
    EXPECT_NE(redrawn.find("drawn before and after"), std::string::npos);
}

TEST_F(ScreenTest, TtyModeProgramEndingBeforeTheFirstDrawLeavesItsText) {
    screen_start(options_for(ScreenMode::Tty));
    console::write_line("NETKERN not loaded");
    screen_finish();
    // An exact match: no full screen was ever drawn, so there is no escape sequence to enter or
    // leave one.
    EXPECT_EQ(out_.take(), "NETKERN not loaded\n");
}

// On a real terminal the renderer sets only its output modes: the keyboard's input modes stay as
// the keyboard set them, keys never echo onto the drawn screen, and the end gives the terminal
// back exactly as it was.
TEST(TerminalModes, RendererKeepsTheKeyboardModesAndGivesTheTerminalBack) {
    struct Case {
        const char* name;
        bool keyboard_raw;
    };
    // In the first case the terminal is already in raw mode when the renderer starts; in the
    // second it still has the modes openpty() gave it.
    for (const Case& c : {Case{"keyboard in raw mode", true}, Case{"keys from a pipe", false}}) {
        SCOPED_TRACE(c.name);
        int master = -1;
        int slave = -1;
        winsize size{};
        size.ws_row = ROWS;
        size.ws_col = COLUMNS;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
        // Without O_NONBLOCK the loop in drain would wait forever once everything was read.
        // Emptying the master side matters because its buffer is limited and a full one blocks the
        // writer.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        auto drain = [master] {
            char chunk[4096];
            while (read(master, chunk, sizeof chunk) > 0) {
            }
        };

        termios before{};
        tcgetattr(slave, &before);
        if (c.keyboard_raw) {
            // Raw input as a keyboard reader sets it: no CR translation, flow control, line
            // editing or echo. ISIG stays on so that Ctrl-C still raises a signal, and VMIN 1 with
            // VTIME 0 makes a read wait for one byte with no time limit.
            before.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
            before.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
            before.c_lflag |= ISIG;
            before.c_cc[VMIN] = 1;
            before.c_cc[VTIME] = 0;
        }
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
        // tcsetattr() reports success even if it applied only some of the changes, so the modes
        // are read back and the comparisons use what the terminal really holds.
        tcgetattr(slave, &before);

        // The stream owns a duplicate, so fclose() leaves the slave open for its own close()
        // below.
        std::FILE* terminal = fdopen(dup(slave), "w");
        ASSERT_NE(terminal, nullptr);
        screen_start(options_for(ScreenMode::None));
        console::write("drawn");
        {
            TerminalRenderer renderer("xterm-256color", terminal);
            renderer.draw();
            drain();
            termios during{};
            tcgetattr(slave, &during);
            EXPECT_EQ(during.c_iflag, before.c_iflag);
            // ECHO and ECHONL are the only local modes that may change. In the raw case ECHO was
            // off already; in the other ICANON must still be set. The output modes are not
            // compared here, since the renderer may change those while it runs.
            EXPECT_EQ(during.c_lflag, before.c_lflag & ~static_cast<tcflag_t>(ECHO | ECHONL));
            EXPECT_EQ(during.c_cc[VMIN], before.c_cc[VMIN]);
            EXPECT_EQ(during.c_cc[VTIME], before.c_cc[VTIME]);
            renderer.finish();
            drain();
        }
        // Read after the renderer is destroyed, so neither finish() nor the destructor may leave a
        // mode changed.
        termios after{};
        tcgetattr(slave, &after);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
        screen_finish();
        std::fclose(terminal);
        close(slave);
        close(master);
    }
}

}  // namespace
}  // namespace pc
