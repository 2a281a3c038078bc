// How the text buffer reaches the user: drawn full screen through curses (tty), as the lines a
// program completes (text), or not at all (none); the dump file at the end; DOS standard output.

#include "pc/screen.h"

#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "pc/console.h"
#include "pc/idle.h"
#include "pc/machine.h"
#include "pc/machine_parts.h"
#include "pc/memory.h"

#define NCURSES_NOMACROS
#define NCURSES_WIDECHAR 1
#include <curses.h>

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

std::string_view line_end_for(std::FILE* out) {
    return isatty(fileno(out)) ? "\r\n" : "\n";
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

bool is_utf8_codeset() {
    std::string_view codeset = nl_langinfo(CODESET);
    return codeset == "UTF-8" || codeset == "utf8";
}

// Curses writes wide characters in the encoding of the locale: it must be UTF-8.
void use_utf8_locale() {
    if (is_utf8_codeset()) {
        return;
    }
    if (std::setlocale(LC_CTYPE, "") && is_utf8_codeset()) {
        return;
    }
    if (std::setlocale(LC_CTYPE, "C.UTF-8") && is_utf8_codeset()) {
        return;
    }
    throw std::runtime_error("no UTF-8 locale for the terminal");
}

bool has_string_capability(const char* name) {
    char* value = tigetstr(name);
    return value != nullptr && value != reinterpret_cast<char*>(-1) && *value != '\0';
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// How a dying process gives the renderer's terminal back (restore_screen_terminal_now): the
// bytes that leave the drawn screen and the terminal's mode from before. A signal handler reads
// it, so it is fixed storage and `taken` is set only once the rest is complete.
struct TerminalAtDeath {
    std::atomic<bool> taken{false};
    int descriptor = -1;
    termios mode{};
    std::array<char, 256> leave{};
    size_t leave_size = 0;
};
TerminalAtDeath terminal_at_death;
static_assert(std::atomic<bool>::is_always_lock_free);

// Appends a capability's string without its padding marks ("$<5>"), which only tputs knows.
void append_capability(TerminalAtDeath& death, const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) {
        return;
    }
    for (std::string_view text(value); !text.empty();) {
        if (text.starts_with("$<") && text.find('>') != std::string_view::npos) {
            text.remove_prefix(text.find('>') + 1);
            continue;
        }
        if (death.leave_size < death.leave.size()) {
            death.leave[death.leave_size++] = text.front();
        }
        text.remove_prefix(1);
    }
}

// Made ready while curses drives the terminal at `descriptor`, which had `mode` before.
void prepare_terminal_at_death(int descriptor, const termios& mode) {
    terminal_at_death.taken = false;
    terminal_at_death.descriptor = descriptor;
    terminal_at_death.mode = mode;
    terminal_at_death.leave_size = 0;
    for (const char* name : {"sgr0", "cnorm", "rmcup"}) {
        append_capability(terminal_at_death, name);
    }
}

// SIGWINCH marks the terminal's new size, which the next draw takes in, and wakes the idle wait
// so that the draw comes at once. The handler touches nothing else.
std::atomic<bool> terminal_resized{false};

void on_window_change(int) {
    const int saved_errno = errno;
    terminal_resized.store(true);
    wake_idle();
    errno = saved_errno;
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

// ---- The full-screen renderer ------------------------------------------------------------------

struct TerminalRenderer::State {
    enum class Colours {
        Sixteen,  // 16 foregrounds on 8 backgrounds
        Eight,    // bright foregrounds drawn bold
        None,     // reverse video for a background, bold for a bright foreground
    };

    std::FILE* output = nullptr;
    std::unique_ptr<std::FILE, FileCloser> input;  // /dev/null: curses must not read the keyboard
    SCREEN* curses = nullptr;
    Colours colours = Colours::None;
    std::bitset<1 + 16 * 8> pair_ready;
    std::array<std::byte, ROWS * COLUMNS * 2> drawn{};
    bool drawn_once = false;
    int drawn_lines = 0;
    int drawn_columns = 0;
    bool finished = false;
    bool suspended = false;
    // The terminal is one that a dying process gives back (see TerminalAtDeath).
    bool restorable_at_death = false;
    // SIGWINCH's handler from before the renderer took the terminal, put back when it goes.
    std::optional<struct sigaction> previous_window_change;

    struct Look {
        attr_t attributes = A_NORMAL;
        short pair = 0;
    };

    Look look_of(uint8_t attribute) {
        // Curses colour numbers in the PC's order: black, blue, green, cyan, red, magenta, brown,
        // light grey.
        static constexpr std::array<short, 8> CURSES_COLOUR = {
            COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
            COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
        const int foreground = attribute & 0x0F;
        const int background = (attribute >> 4) & 0x07;
        const bool bright = (foreground & 0x08) != 0;
        Look look;
        if (attribute & 0x80) {
            look.attributes |= A_BLINK;
        }
        switch (colours) {
            case Colours::Sixteen:
                look.pair = static_cast<short>(1 + background * 16 + foreground);
                if (!pair_ready[look.pair]) {
                    init_pair(look.pair,
                              static_cast<short>(CURSES_COLOUR[foreground & 7] + (bright ? 8 : 0)),
                              CURSES_COLOUR[background]);
                    pair_ready[look.pair] = true;
                }
                break;
            case Colours::Eight:
                look.pair = static_cast<short>(1 + background * 8 + (foreground & 7));
                if (!pair_ready[look.pair]) {
                    init_pair(look.pair, CURSES_COLOUR[foreground & 7], CURSES_COLOUR[background]);
                    pair_ready[look.pair] = true;
                }
                if (bright) {
                    look.attributes |= A_BOLD;
                }
                break;
            case Colours::None:
                if (background != 0) {
                    look.attributes |= A_REVERSE;
                }
                if (bright) {
                    look.attributes |= A_BOLD;
                }
                break;
        }
        return look;
    }

    void put_back_window_change() {
        if (previous_window_change) {
            sigaction(SIGWINCH, &*previous_window_change, nullptr);
            previous_window_change.reset();
        }
    }

    // Curses takes the size the terminal has now; everything is drawn again.
    void take_new_size() {
        winsize size{};
        if (::ioctl(fileno(output), TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
            resize_term(size.ws_row, size.ws_col);
        }
        clearok(curscr, TRUE);
        drawn_once = false;
    }

    void draw() {
        if (finished || suspended) {
            return;
        }
        if (terminal_resized.exchange(false)) {
            take_new_size();
        }
        // A terminal shorter than the screen shows its bottom rows: there a program keeps its
        // newest lines (the console scrolls upwards) and its bottom bar.
        const int lines = std::min(LINES, ROWS);
        const int columns = std::min(COLS, COLUMNS);
        const int top = ROWS - lines;
        if (lines != drawn_lines || columns != drawn_columns) {
            drawn_once = false;  // a new terminal size: every cell again
            drawn_lines = lines;
            drawn_columns = columns;
        }
        auto cells = console::buffer();
        for (int row = 0; row < lines; ++row) {
            for (int column = 0; column < columns; ++column) {
                const size_t offset = static_cast<size_t>((top + row) * COLUMNS + column) * 2;
                if (drawn_once && cells[offset] == drawn[offset] &&
                    cells[offset + 1] == drawn[offset + 1]) {
                    continue;
                }
                const auto glyph = std::to_integer<uint8_t>(cells[offset]);
                const Look look = look_of(std::to_integer<uint8_t>(cells[offset + 1]));
                const wchar_t text[2] = {static_cast<wchar_t>(cp437_code_point(glyph)), L'\0'};
                cchar_t cell;
                setcchar(&cell, text, look.attributes, look.pair, nullptr);
                // The last cell of the window cannot move the cursor on; curses still draws it.
                mvwadd_wch(stdscr, row, column, &cell);
            }
        }
        std::copy(cells.begin(), cells.end(), drawn.begin());
        drawn_once = true;
        const int cursor_row = console::where_y() - 1 - top;
        const int cursor_column = console::where_x() - 1;
        if (cursor_row >= 0 && cursor_row < lines && cursor_column < columns) {
            wmove(stdscr, cursor_row, cursor_column);
        }
        wnoutrefresh(stdscr);
        doupdate();
        // The update is where curses takes in a new window size: then draw it whole to fit.
        if (std::min(LINES, ROWS) != lines || std::min(COLS, COLUMNS) != columns) {
            draw();
        }
    }
};

TerminalRenderer::TerminalRenderer(const std::string& terminal_type, std::FILE* output)
    : state_(std::make_unique<State>()) {
    use_utf8_locale();
    state_->output = output;
    state_->input.reset(std::fopen("/dev/null", "r"));
    if (!state_->input) {
        throw std::runtime_error("cannot open /dev/null for the terminal's input");
    }
    std::fflush(output);

    const int fd = fileno(output);
    termios before{};
    const bool is_terminal = isatty(fd) && tcgetattr(fd, &before) == 0;

    if (is_terminal) {
        // Ours, not curses' own handler (which it sets only where none is): a resize wakes the
        // idle wait and is drawn at once.
        struct sigaction action {};
        action.sa_handler = on_window_change;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        struct sigaction previous {};
        if (sigaction(SIGWINCH, &action, &previous) == 0) {
            state_->previous_window_change = previous;
        }
    }

    state_->curses = newterm(terminal_type.empty() ? nullptr : terminal_type.c_str(), output,
                             state_->input.get());
    if (state_->curses == nullptr) {
        state_->put_back_window_change();
        const char* term = std::getenv("TERM");
        // TERM comes from the user's environment: its bytes are shown escaped, never sent raw.
        throw std::runtime_error("curses cannot drive terminal type " +
                                 quoted_setting_value(terminal_type.empty()
                                                          ? std::string_view(term ? term : "")
                                                          : std::string_view(terminal_type)));
    }
    set_term(state_->curses);
    if (!has_string_capability("cup")) {
        endwin();
        delscreen(state_->curses);
        state_->curses = nullptr;
        state_->put_back_window_change();
        throw std::runtime_error("the terminal cannot position its cursor");
    }

    if (is_terminal) {
        // Curses set its own input modes on the terminal; the keyboard reader keeps the modes it
        // chose, curses keeps its output modes, and keys never echo onto the drawn screen.
        termios taken{};
        if (tcgetattr(fd, &taken) == 0) {
            termios shared = before;
            shared.c_oflag = taken.c_oflag;
            shared.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
            tcsetattr(fd, TCSADRAIN, &shared);
            def_prog_mode();
        }
        prepare_terminal_at_death(fd, before);
        state_->restorable_at_death = true;
        terminal_at_death.taken = true;
    }

    typeahead(-1);  // never look at input to delay an update
    scrollok(stdscr, FALSE);
    idlok(stdscr, TRUE);
    if (has_colors() && start_color() == OK) {
        if (COLORS >= 16 && COLOR_PAIRS > 16 * 8) {
            state_->colours = State::Colours::Sixteen;
        } else if (COLORS >= 8 && COLOR_PAIRS > 8 * 8) {
            state_->colours = State::Colours::Eight;
        }
    }
}

TerminalRenderer::~TerminalRenderer() {
    try {
        finish();
    } catch (...) {
        // A destructor gives the terminal back whatever happens.
    }
}

void TerminalRenderer::draw() {
    state_->draw();
}

void TerminalRenderer::finish() {
    State& state = *state_;
    if (state.finished || state.curses == nullptr) {
        return;
    }
    // A terminal left with the shell's screen back (its alternate screen, or a suspension) gets
    // the rows as plain text.
    const bool restores_screen = state.suspended || has_string_capability("rmcup");
    if (state.restorable_at_death) {
        terminal_at_death.taken = false;
    }
    if (!state.suspended) {
        state.draw();
        endwin();
    }
    state.finished = true;
    delscreen(state.curses);
    state.curses = nullptr;
    state.put_back_window_change();
    const std::string_view line_end = line_end_for(state.output);
    if (restores_screen) {
        const std::string rows = screen_as_plain_text(line_end);
        std::fwrite(rows.data(), 1, rows.size(), state.output);
    } else {
        // The drawn screen stays; the shell's prompt goes below it.
        std::fwrite(line_end.data(), 1, line_end.size(), state.output);
    }
    std::fflush(state.output);
}

void TerminalRenderer::suspend() {
    State& state = *state_;
    if (state.finished || state.suspended) {
        return;
    }
    state.draw();
    state.suspended = true;
    if (state.restorable_at_death) {
        terminal_at_death.taken = false;
    }
    endwin();
    std::fflush(state.output);
}

void TerminalRenderer::resume() {
    State& state = *state_;
    if (!state.suspended) {
        return;
    }
    state.suspended = false;
    state.drawn_once = false;
    if (state.restorable_at_death) {
        terminal_at_death.taken = true;
    }
    // Curses takes the terminal back at the next update and repaints it whole.
    state.draw();
}

// ---- The screen's life -------------------------------------------------------------------------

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
    if (console::activity_count() == state.drawn_activity && !terminal_resized.load()) {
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

void boot::restore_screen_terminal_now() {
    const TerminalAtDeath& death = terminal_at_death;
    if (death.taken.load()) {
        [[maybe_unused]] const ssize_t written =
            ::write(death.descriptor, death.leave.data(), death.leave_size);
        tcsetattr(death.descriptor, TCSANOW, &death.mode);
    }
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
