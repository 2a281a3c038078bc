#include "pc/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <optional>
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

// The keys a terminal sends as escape sequences, each with its DOS scan code: "ESC [ parameters
// final" or "ESC O final" by the final byte (parameters, a modifier as in ESC [ 1;5 B, change
// nothing), and "ESC [ n ~" (or "ESC [ n;modifier ~") by n.
struct TerminalKey {
    uint8_t scan_code;
    char final;                  // 0: none
    std::array<int, 2> numbers;  // 0: none
};
constexpr TerminalKey TERMINAL_KEYS[] = {
    {0x48, 'A', {}},      // up
    {0x50, 'B', {}},      // down
    {0x4D, 'C', {}},      // right
    {0x4B, 'D', {}},      // left
    {0x47, 'H', {1, 7}},  // Home
    {0x4F, 'F', {4, 8}},  // End
    {0x52, 0, {2}},       // Insert
    {0x53, 0, {3}},       // Delete
    {0x49, 0, {5}},       // Page Up
    {0x51, 0, {6}},       // Page Down
    {0x3B, 'P', {11}},    // F1
    {0x3C, 'Q', {12}},    // F2
    {0x3D, 'R', {13}},    // F3
    {0x3E, 'S', {14}},    // F4
    {0x3F, 0, {15}},      // F5
    {0x40, 0, {17}},      // F6
    {0x41, 0, {18}},      // F7
    {0x42, 0, {19}},      // F8
    {0x43, 0, {20}},      // F9
    {0x44, 0, {21}},      // F10
    {0x85, 0, {23}},      // F11
    {0x86, 0, {24}},      // F12
};

// A whole escape sequence at the start of a terminal's bytes: "ESC [", digits and semicolons, and
// a final byte from '@' to '~'; or "ESC O" and a final byte.
struct TerminalSequence {
    std::string_view parameters;
    char final;
    size_t size;
};

constexpr char CONTROL_SEQUENCE = '[';
constexpr char SINGLE_SHIFT = 'O';
constexpr char NUMBERED_KEY_FINAL = '~';

std::optional<TerminalSequence> terminal_sequence_at(std::string_view bytes) {
    if (bytes.size() < 2 || bytes[0] != static_cast<char>(KEY_ESC) ||
        (bytes[1] != CONTROL_SEQUENCE && bytes[1] != SINGLE_SHIFT)) {
        return std::nullopt;
    }
    size_t end = 2;
    if (bytes[1] == CONTROL_SEQUENCE) {
        while (end < bytes.size() &&
               ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';')) {
            ++end;
        }
    }
    if (end >= bytes.size() || bytes[end] < '@' || bytes[end] > '~') {
        return std::nullopt;  // not a whole sequence: the bytes as typed
    }
    return TerminalSequence{bytes.substr(2, end - 2), bytes[end], end + 1};
}

std::optional<uint8_t> scan_code_of(const TerminalSequence& sequence) {
    int number = 0;
    if (sequence.final == NUMBERED_KEY_FINAL) {
        // No number, or one too long for any key, is no key.
        const std::string_view digits =
            sequence.parameters.substr(0, sequence.parameters.find(';'));
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (number == 0) {
            return std::nullopt;
        }
    }
    for (const TerminalKey& key : TERMINAL_KEYS) {
        const bool matches = number != 0
                                 ? std::ranges::find(key.numbers, number) != key.numbers.end()
                                 : key.final == sequence.final;
        if (matches) {
            return key.scan_code;
        }
    }
    return std::nullopt;
}

}  // namespace

namespace boot {

std::string keys_from_terminal(std::string_view bytes) {
    std::string keys;
    size_t at = 0;
    while (at < bytes.size()) {
        const auto sequence = terminal_sequence_at(bytes.substr(at));
        if (!sequence) {
            keys += bytes[at++];
            continue;
        }
        // A key the PC has no code for is left out: it must not arrive as ESC.
        if (const auto scan = scan_code_of(*sequence)) {
            keys += '\0';
            keys += static_cast<char>(*scan);
        }
        at += sequence->size;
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
