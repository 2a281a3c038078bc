#include "pc/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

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

// DOS scan codes of the keys a terminal sends as escape sequences.
namespace scan_code {
constexpr uint8_t F1 = 0x3B;
constexpr uint8_t F2 = 0x3C;
constexpr uint8_t F3 = 0x3D;
constexpr uint8_t F4 = 0x3E;
constexpr uint8_t F5 = 0x3F;
constexpr uint8_t F6 = 0x40;
constexpr uint8_t F7 = 0x41;
constexpr uint8_t F8 = 0x42;
constexpr uint8_t F9 = 0x43;
constexpr uint8_t F10 = 0x44;
constexpr uint8_t HOME = 0x47;
constexpr uint8_t UP = 0x48;
constexpr uint8_t PAGE_UP = 0x49;
constexpr uint8_t LEFT = 0x4B;
constexpr uint8_t RIGHT = 0x4D;
constexpr uint8_t END = 0x4F;
constexpr uint8_t DOWN = 0x50;
constexpr uint8_t PAGE_DOWN = 0x51;
constexpr uint8_t INSERT = 0x52;
constexpr uint8_t DELETE = 0x53;
constexpr uint8_t F11 = 0x85;
constexpr uint8_t F12 = 0x86;
}  // namespace scan_code
constexpr uint8_t NO_SCAN_CODE = 0;

template <typename Key>
struct KeyOfSequence {
    Key key;
    uint8_t scan;
};

// "ESC [ parameters final" and "ESC O final" by the final byte: the cursor keys, Home, End and
// F1 to F4. Parameters (a modifier, as in ESC [ 1;5 B) change nothing.
constexpr KeyOfSequence<char> KEYS_BY_FINAL[] = {
    {'A', scan_code::UP},   {'B', scan_code::DOWN}, {'C', scan_code::RIGHT}, {'D', scan_code::LEFT},
    {'H', scan_code::HOME}, {'F', scan_code::END},  {'P', scan_code::F1},    {'Q', scan_code::F2},
    {'R', scan_code::F3},   {'S', scan_code::F4},
};

// "ESC [ n ~" (or "ESC [ n;modifier ~") by n.
constexpr KeyOfSequence<int> KEYS_BY_NUMBER[] = {
    {1, scan_code::HOME}, {2, scan_code::INSERT},  {3, scan_code::DELETE},
    {4, scan_code::END},  {5, scan_code::PAGE_UP}, {6, scan_code::PAGE_DOWN},
    {7, scan_code::HOME}, {8, scan_code::END},     {11, scan_code::F1},
    {12, scan_code::F2},  {13, scan_code::F3},     {14, scan_code::F4},
    {15, scan_code::F5},  {17, scan_code::F6},     {18, scan_code::F7},
    {19, scan_code::F8},  {20, scan_code::F9},     {21, scan_code::F10},
    {23, scan_code::F11}, {24, scan_code::F12},
};

template <typename Key, size_t N>
uint8_t scan_code_in(const KeyOfSequence<Key> (&table)[N], Key key) {
    for (const KeyOfSequence<Key>& entry : table) {
        if (entry.key == key) {
            return entry.scan;
        }
    }
    return NO_SCAN_CODE;
}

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

uint8_t scan_code_of(const TerminalSequence& sequence) {
    if (sequence.final != NUMBERED_KEY_FINAL) {
        return scan_code_in(KEYS_BY_FINAL, sequence.final);
    }
    // No number, or one too long for any key, is no key.
    const std::string_view digits = sequence.parameters.substr(0, sequence.parameters.find(';'));
    int number = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return scan_code_in(KEYS_BY_NUMBER, number);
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
        if (const uint8_t scan = scan_code_of(*sequence); scan != NO_SCAN_CODE) {
            keys += '\0';
            keys += static_cast<char>(scan);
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
