#include "pc/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>

#include "pc/idle.h"
#include "pc/machine_parts.h"
#include "pc/program.h"

namespace pc {

namespace {

constexpr int STANDARD_INPUT = 0;
// Keys taken from standard input ahead of the program, as the BIOS's buffer holds them; more
// stay in the host's buffer until there is room, so none are lost.
constexpr size_t KEY_BUFFER_SIZE = 16;

// What one read of a terminal takes.
constexpr size_t TERMINAL_READ_SIZE = 64;

std::deque<uint8_t> key_buffer;

struct StandardInput {
    bool in_use = false;
    bool at_end = false;
};
StandardInput standard_input;

// The terminal's mode before raw mode. Kept outside the keyboard object so that an exit that
// skips the machine's tear-down still puts it back (atexit), and a dying process too (a signal
// handler reads it, so `raw` is set only once `mode` is complete).
struct SavedTerminal {
    std::atomic<bool> raw{false};
    termios mode{};
    termios raw_mode{};
    // Raw mode is off while a child program has the terminal.
    bool lent = false;
};
SavedTerminal saved_terminal;
static_assert(std::atomic<bool>::is_always_lock_free);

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
    saved_terminal.raw_mode = mode;
    saved_terminal.lent = false;
    saved_terminal.raw = true;
    static bool registered = false;
    if (!registered) {
        registered = std::atexit(restore_terminal_at_exit) == 0;
    }
}

}  // namespace

namespace boot {

std::string keys_from_terminal(std::string_view bytes) {
    // The DOS scan code of a key by the final byte of its sequence (cursor keys, Home, End,
    // F1 to F4), and of the "ESC [ n ~" keys by n.
    auto scan_of_final = [](char final) -> uint8_t {
        switch (final) {
            case 'A':
                return 0x48;  // up
            case 'B':
                return 0x50;  // down
            case 'C':
                return 0x4D;  // right
            case 'D':
                return 0x4B;  // left
            case 'H':
                return 0x47;  // Home
            case 'F':
                return 0x4F;  // End
            case 'P':
                return 0x3B;  // F1
            case 'Q':
                return 0x3C;  // F2
            case 'R':
                return 0x3D;  // F3
            case 'S':
                return 0x3E;  // F4
            default:
                return 0;
        }
    };
    auto scan_of_number = [](int n) -> uint8_t {
        switch (n) {
            case 1:
            case 7:
                return 0x47;  // Home
            case 2:
                return 0x52;  // Insert
            case 3:
                return 0x53;  // Delete
            case 4:
            case 8:
                return 0x4F;  // End
            case 5:
                return 0x49;  // Page Up
            case 6:
                return 0x51;  // Page Down
            case 11:
            case 12:
            case 13:
            case 14:
            case 15:
                return uint8_t(0x3B + n - 11);  // F1-F5
            case 17:
            case 18:
            case 19:
            case 20:
            case 21:
                return uint8_t(0x40 + n - 17);  // F6-F10
            case 23:
                return 0x85;  // F11
            case 24:
                return 0x86;  // F12
            default:
                return 0;
        }
    };
    std::string keys;
    size_t at = 0;
    while (at < bytes.size()) {
        bool introducer = at + 1 < bytes.size() && (bytes[at + 1] == '[' || bytes[at + 1] == 'O');
        if (bytes[at] != static_cast<char>(KEY_ESC) || !introducer) {
            keys += bytes[at++];
            continue;
        }
        // ESC [ parameters final, or ESC O final.
        size_t end = at + 2;
        if (bytes[at + 1] == '[') {
            while (end < bytes.size() &&
                   ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';')) {
                ++end;
            }
        }
        if (end >= bytes.size() || bytes[end] < 0x40 || bytes[end] > 0x7E) {
            // Not a whole sequence: the bytes as typed.
            keys += bytes[at++];
            continue;
        }
        std::string_view parameters = bytes.substr(at + 2, end - at - 2);
        uint8_t scan = 0;
        if (bytes[end] == '~') {
            int n = 0;
            for (char c : parameters.substr(0, parameters.find(';'))) {
                n = n * 10 + (c - '0');
            }
            scan = scan_of_number(n);
        } else {
            scan = scan_of_final(bytes[end]);
        }
        // A key the PC has no code for is left out: it must not arrive as ESC.
        if (scan != 0) {
            keys += '\0';
            keys += static_cast<char>(scan);
        }
        at = end + 1;
    }
    return keys;
}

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
    // A terminal's keystroke is read whole (an escape sequence is one write of the terminal);
    // a pipe's bytes stay in the pipe until the buffer has room.
    char bytes[TERMINAL_READ_SIZE];
    size_t room = saved_terminal.raw ? TERMINAL_READ_SIZE : KEY_BUFFER_SIZE - key_buffer.size();
    ssize_t count = read(STANDARD_INPUT, bytes, room);
    if (count > 0) {
        std::string_view read_bytes(bytes, static_cast<size_t>(count));
        std::string keys =
            saved_terminal.raw ? keys_from_terminal(read_bytes) : std::string(read_bytes);
        key_buffer.insert(key_buffer.end(), keys.begin(), keys.end());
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
    saved_terminal.lent = false;
    if (saved_terminal.raw) {
        tcsetattr(STANDARD_INPUT, TCSADRAIN, &saved_terminal.mode);
        saved_terminal.raw = false;
    }
}

void lend_terminal() {
    if (saved_terminal.raw) {
        tcsetattr(STANDARD_INPUT, TCSADRAIN, &saved_terminal.mode);
        saved_terminal.raw = false;
        saved_terminal.lent = true;
    }
}

void take_terminal_back() {
    if (saved_terminal.lent) {
        saved_terminal.lent = false;
        // The mode the keyboard chose at the start, whatever the child left behind.
        if (tcsetattr(STANDARD_INPUT, TCSADRAIN, &saved_terminal.raw_mode) == 0) {
            saved_terminal.raw = true;
        }
    }
}

void restore_keyboard_terminal_now() {
    if (saved_terminal.raw.load()) {
        tcsetattr(STANDARD_INPUT, TCSANOW, &saved_terminal.mode);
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
    if (!key_buffer.empty()) {
        return true;
    }
    // The idle wait checks for a break and draws the screen before it blocks. It watches standard
    // input with the other descriptors and ends at once when a key is there, reading it; only
    // where it did not watch is a look of its own needed.
    if (idle_wait()) {
        return !key_buffer.empty();
    }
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
