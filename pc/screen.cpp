// How the text buffer reaches the user: drawn full screen by the terminal renderer (tty), as the
// lines a program completes (text), or not at all (none); the dump file at the end; DOS standard
// output.

#include "pc/screen.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "pc/console.h"
#include "pc/cp437.h"
#include "pc/machine.h"
#include "pc/machine_parts.h"
#include "pc/memory.h"
#include "pc/terminal_renderer.h"

namespace pc {

namespace {

using console::COLUMNS;
using console::ROWS;

constexpr char CARRIAGE_RETURN = '\r';
constexpr char LINE_FEED = '\n';
constexpr char BACKSPACE = '\b';
constexpr char TAB = '\t';
constexpr char BELL = '\a';
constexpr int TAB_WIDTH = 8;

struct ScreenState {
    ScreenMode mode = ScreenMode::None;
    std::string dump_path;
    std::FILE* output = nullptr;  // null: the host's standard output
    std::string terminal_type;
    std::unique_ptr<TerminalRenderer> renderer;
    uint64_t drawn_activity = 0;
    uint32_t drawn_tick = 0;
    bool finished = true;
    // A write to the output failed: nothing more goes there.
    bool output_lost = false;
};

ScreenState& screen() {
    static ScreenState state;
    return state;
}

std::FILE* output_file() {
    return screen().output ? screen().output : stdout;
}

// The output cannot be written: the program ends (see boot::standard_output_failed).
void output_failed(int error) {
    ScreenState& state = screen();
    if (state.output_lost) {
        return;
    }
    state.output_lost = true;
    boot::standard_output_failed(error);
}

void write_output(std::string_view bytes) {
    if (screen().output_lost) {
        return;
    }
    std::FILE* out = output_file();
    errno = 0;
    const bool written =
        std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fflush(out) == 0;
    if (!written) {
        const int error = errno != 0 ? errno : EIO;
        std::clearerr(out);
        output_failed(error);
    }
}

// Curses does not say when its writes fail; a pipe whose reader has gone shows as an error on
// the descriptor.
void check_renderer_output() {
    std::FILE* out = output_file();
    pollfd descriptor{fileno(out), 0, 0};
    if (std::ferror(out) || (poll(&descriptor, 1, 0) > 0 && (descriptor.revents & POLLERR))) {
        std::clearerr(out);
        output_failed(EPIPE);
    }
}

// Text mode: a completed line goes out once, as UTF-8.
void print_completed_line(std::string_view cp437) {
    write_output(cp437_to_utf8(cp437) + LINE_FEED);
}

// DOS handle 1 on the host: glyphs as UTF-8, the console's control bytes as they are.
std::string standard_output_bytes(std::string_view cp437) {
    std::string out;
    out.reserve(cp437.size());
    for (char c : cp437) {
        switch (c) {
            case CARRIAGE_RETURN:
            case LINE_FEED:
            case BACKSPACE:
            case TAB:
                out += c;
                break;
            case BELL:
                break;  // the speaker; this PC has none to sound
            default:
                out += cp437_glyph(static_cast<uint8_t>(c));
                break;
        }
    }
    return out;
}

// DOS handle 1 onto the console while the renderer owns the terminal. Tabs expand to the next
// stop of eight as the DOS console device does; everything else the console handles itself.
void standard_output_to_console(std::string_view cp437) {
    size_t start = 0;
    for (size_t i = 0; i < cp437.size(); ++i) {
        if (cp437[i] != TAB) {
            continue;
        }
        console::write(cp437.substr(start, i - start));
        int blanks = TAB_WIDTH - (console::where_x() - 1) % TAB_WIDTH;
        console::write(std::string(static_cast<size_t>(blanks), ' '));
        start = i + 1;
    }
    console::write(cp437.substr(start));
}

void write_dump(const std::string& path) {
    std::ofstream dump(path, std::ios::binary | std::ios::trunc);
    for (int row = 1; row <= ROWS; ++row) {
        dump << console::row_text(row) << LINE_FEED;
    }
    dump.flush();
    if (!dump) {
        std::fprintf(stderr, "PC_SCREEN_DUMP: cannot write %s\n", path.c_str());
    }
}

// Tty mode: the renderer takes the terminal at the first console activity. A terminal curses
// cannot drive leaves the screen in text mode, so the lines still reach the user.
void start_renderer() {
    ScreenState& state = screen();
    try {
        state.renderer = std::make_unique<TerminalRenderer>(state.terminal_type, output_file());
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "PC_SCREEN=tty: %s; showing lines as text\n", error.what());
        state.mode = ScreenMode::Text;
        console::set_line_sink(print_completed_line);
    }
}

// The program called exit(): the screen ends as at a program's end, before the statics it uses
// go (they were made before this was registered), and the terminal comes back.
void finish_screen_at_exit() {
    try {
        screen_finish();
    } catch (...) {
        // Nothing can be said any more.
    }
    boot::restore_terminal();
}

}  // namespace

void set_screen_output(std::FILE* output, const std::string& terminal_type) {
    screen().output = output;
    screen().terminal_type = terminal_type;
}

std::string screen_as_plain_text(std::string_view line_end) {
    std::array<std::string, ROWS> rows;
    int last_row = 0;
    for (int row = 1; row <= ROWS; ++row) {
        std::string& text = rows[static_cast<size_t>(row - 1)];
        text = console::row_text(row);
        text.erase(text.find_last_not_of(' ') + 1);
        if (!text.empty()) {
            last_row = row;
        }
    }
    std::string plain;
    for (int row = 1; row <= last_row; ++row) {
        plain += rows[static_cast<size_t>(row - 1)];
        plain += line_end;
    }
    return plain;
}

void screen_start(const BootOptions& options) {
    ScreenState& state = screen();
    state.renderer.reset();
    console::reset();
    state.mode = options.screen;
    state.dump_path = options.screen_dump_path;
    state.drawn_activity = console::activity_count();
    state.finished = false;
    state.output_lost = false;
    static const bool finishes_at_exit = std::atexit(finish_screen_at_exit) == 0;
    static_cast<void>(finishes_at_exit);
    console::set_line_sink(state.mode == ScreenMode::Text ? console::LineSink(print_completed_line)
                                                          : console::LineSink());
}

void screen_refresh() {
    ScreenState& state = screen();
    if (state.mode != ScreenMode::Tty || state.finished || state.output_lost) {
        return;
    }
    if (console::activity_count() == state.drawn_activity && !terminal_resize_pending()) {
        // Nothing changed; once a tick the terminal still gets an update, where curses also
        // takes in a size it learnt of itself.
        if (!state.renderer || read32(BIOS_TICK_COUNT) == state.drawn_tick) {
            return;
        }
    }
    state.drawn_activity = console::activity_count();
    state.drawn_tick = read32(BIOS_TICK_COUNT);
    if (!state.renderer) {
        start_renderer();
    }
    if (state.renderer) {
        state.renderer->draw();
        check_renderer_output();
    }
}

void screen_finish() {
    ScreenState& state = screen();
    if (state.finished) {
        return;
    }
    state.finished = true;
    if (!state.dump_path.empty()) {
        write_dump(state.dump_path);
    }
    switch (state.mode) {
        case ScreenMode::Tty:
            if (state.renderer) {
                state.renderer->finish();
                state.renderer.reset();
            } else if (console::activity_count() != state.drawn_activity) {
                // The program ended before the screen was first drawn: what it showed stays as
                // text.
                write_output(screen_as_plain_text(line_end_for(output_file())));
            }
            break;
        case ScreenMode::Text:
            // A last line the program did not end still reaches the user (an error that ended it).
            if (!console::pending_line().empty()) {
                print_completed_line(console::pending_line());
            }
            break;
        case ScreenMode::None:
            break;
    }
    console::set_line_sink({});
}

bool boot::screen_output_lost() {
    return screen().output_lost;
}

void screen_suspend() {
    if (screen().renderer) {
        screen().renderer->suspend();
    }
}

void screen_resume() {
    if (screen().renderer) {
        screen().renderer->resume();
    }
}

void write_standard_output(std::string_view cp437) {
    ScreenState& state = screen();
    if (state.renderer && !state.finished) {
        standard_output_to_console(cp437);
        return;
    }
    write_output(standard_output_bytes(cp437));
}

}  // namespace pc
