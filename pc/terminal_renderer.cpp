// The full-screen renderer: the buffer drawn through curses on a terminal, and the terminal given
// back as it was, at the end, for a child program, and by a dying process.

#include "pc/terminal_renderer.h"

#include <langinfo.h>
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
#include <optional>
#include <stdexcept>

#include "pc/console.h"
#include "pc/cp437.h"
#include "pc/idle.h"
#include "pc/machine.h"
#include "pc/machine_parts.h"
#include "pc/screen.h"

#define NCURSES_NOMACROS
#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace pc {

namespace {

using console::COLUMNS;
using console::ROWS;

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

}  // namespace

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

bool terminal_resize_pending() {
    return terminal_resized.load();
}

std::string_view line_end_for(std::FILE* out) {
    return isatty(fileno(out)) ? "\r\n" : "\n";
}

void boot::restore_screen_terminal_now() {
    const TerminalAtDeath& death = terminal_at_death;
    if (death.taken.load()) {
        [[maybe_unused]] const ssize_t written =
            ::write(death.descriptor, death.leave.data(), death.leave_size);
        tcsetattr(death.descriptor, TCSANOW, &death.mode);
    }
}

}  // namespace pc
