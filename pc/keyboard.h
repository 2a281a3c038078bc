#pragma once
// The keyboard: keys from standard input (a terminal in raw mode, or a pipe read byte by byte).

#include <cstdint>
#include <optional>
#include <string_view>

namespace pc {

constexpr uint8_t KEY_ESC = 27;

// The keyboard check, as a DOS program spins on it: true when a key waits. When none waits it
// may block briefly in the idle wait (until a key, network activity or the next tick), so a
// program that only spins here does not burn a host core.
bool key_pressed();
// Keys are bytes; a cursor, editing or function key of a terminal comes as two, 0 and its DOS
// scan code, as CRT's ReadKey gives them.
// The next key, waiting for one. At end of input no key ever comes: it waits for ever
// (a signal still ends the program).
uint8_t read_key();
// The next key if one waits, without idling.
std::optional<uint8_t> poll_key();
// Puts keystrokes into the keyboard buffer (the host keyboard reader and tests).
void push_keys(std::string_view keys);

}  // namespace pc
