#include "pc/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <stdexcept>

#include "pc/idle.h"
#include "pc/machine_parts.h"
#include "pc/program.h"

namespace pc {

namespace {

constexpr int STANDARD_INPUT = 0;
// Keys taken from standard input ahead of the program, as the BIOS's buffer holds them; more
// stay in the host's buffer until there is room, so none are lost.
constexpr size_t KEY_BUFFER_SIZE = 16;

std::deque<uint8_t> key_buffer;

struct StandardInput {
    bool in_use = false;
    bool at_end = false;
};
StandardInput standard_input;

// The terminal's mode before raw mode. Kept outside the keyboard object so that an exit that
// skips the machine's tear-down still puts it back (atexit).
struct SavedTerminal {
    bool raw = false;
    termios mode{};
};
SavedTerminal saved_terminal;

void restore_terminal_at_exit() {
    boot::restore_terminal();
}

// Raw mode as the PC's keyboard needs it: every byte at once, no echo, no line editing, CR as
// typed. Ctrl-C still raises SIGINT (a break, as Ctrl-Break); the quit and suspend characters
// are plain keys, since neither would leave the terminal restored. Output processing stays on,
// so lines written to standard output keep their line ends.
void enter_raw_mode() {
    termios mode{};
    if (!isatty(STANDARD_INPUT) || tcgetattr(STANDARD_INPUT, &mode) != 0) {
        return;
    }
    saved_terminal.mode = mode;
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    mode.c_lflag |= ISIG;
    mode.c_cc[VQUIT] = _POSIX_VDISABLE;
    mode.c_cc[VSUSP] = _POSIX_VDISABLE;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(STANDARD_INPUT, TCSANOW, &mode) != 0) {
        return;
    }
    saved_terminal.raw = true;
    static bool registered = false;
    if (!registered) {
        registered = std::atexit(restore_terminal_at_exit) == 0;
    }
}

}  // namespace

namespace boot {

void read_keyboard_input() {
    if (!standard_input.in_use || standard_input.at_end || key_buffer.size() >= KEY_BUFFER_SIZE) {
        return;
    }
    // A look first, so that the read never blocks and standard input's flags, which it shares
    // with the shell, stay as they are.
    pollfd input{STANDARD_INPUT, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0) {
        return;
    }
    if (input.revents & POLLNVAL) {
        standard_input.at_end = true;
        return;
    }
    uint8_t bytes[KEY_BUFFER_SIZE];
    ssize_t count = read(STANDARD_INPUT, bytes, KEY_BUFFER_SIZE - key_buffer.size());
    if (count > 0) {
        key_buffer.insert(key_buffer.end(), bytes, bytes + count);
    } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of the pipe or file, or a terminal that went away: no more keys.
        standard_input.at_end = true;
    }
}

std::optional<int> keyboard_wait_descriptor() {
    if (!standard_input.in_use || standard_input.at_end || key_buffer.size() >= KEY_BUFFER_SIZE) {
        return std::nullopt;
    }
    return STANDARD_INPUT;
}

std::optional<uint8_t> peek_key() {
    if (key_buffer.empty()) {
        read_keyboard_input();
    }
    if (key_buffer.empty()) {
        return std::nullopt;
    }
    return key_buffer.front();
}

void restore_terminal() {
    if (saved_terminal.raw) {
        tcsetattr(STANDARD_INPUT, TCSADRAIN, &saved_terminal.mode);
        saved_terminal.raw = false;
    }
}

KeyboardInput::KeyboardInput(bool from_standard_input) {
    key_buffer.clear();
    standard_input = {from_standard_input, false};
    if (from_standard_input) {
        enter_raw_mode();
    }
}

KeyboardInput::~KeyboardInput() {
    restore_terminal();
    standard_input = {};
    key_buffer.clear();
}

}  // namespace boot

std::optional<uint8_t> poll_key() {
    auto key = boot::peek_key();
    if (key) {
        key_buffer.pop_front();
    }
    return key;
}

bool key_pressed() {
    if (boot::peek_key()) {
        return true;
    }
    // The idle wait checks for a break and draws the screen before it blocks.
    idle_wait();
    return boot::peek_key().has_value();
}

uint8_t read_key() {
    for (;;) {
        if (auto key = poll_key()) {
            return *key;
        }
        check_break();
        if (boot::manual_clock_running() && !boot::keyboard_wait_descriptor()) {
            // Nothing moves under the manual clock, so this would wait for ever.
            throw std::logic_error("read_key: no key can arrive under the manual clock");
        }
        idle_wait();
    }
}

void push_keys(std::string_view keys) {
    key_buffer.insert(key_buffer.end(), keys.begin(), keys.end());
}

}  // namespace pc
