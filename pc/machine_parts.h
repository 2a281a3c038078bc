#pragma once
// The pieces a machine's boot brings up, each undone by its destructor, and what they share
// among themselves. Not for programs.

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pc/host_timer.h"
#include "pc/interrupts.h"
#include "pc/machine.h"

namespace pc::boot {

// The time of day "HH:MM:SS" (with an optional fraction, ".5" or ".25"), in seconds since
// midnight; empty when the text is not one.
std::optional<double> parse_time_of_day(std::string_view text);

// The PC's clock, set at boot: the real clock runs on the host's steady clock from the time of
// day it starts at; the manual clock moves only when told. Puts the tick count in memory.
class Clock {
  public:
    Clock(ClockMode mode, double start_seconds_since_midnight);
    ~Clock();
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
};

// The local time of day on the host, in seconds since midnight.
double host_time_of_day();
bool manual_clock_running();
// How long until the real clock's tick count next goes up.
std::chrono::nanoseconds time_to_next_tick();
// How long until the timer thread next raises the timer interrupt: just after the tick count
// went up, so that the interrupt sees the new count.
std::chrono::nanoseconds time_to_next_timer_interrupt();

// The BIOS's handlers at their vectors: timer, user tick, wait, keyboard, time of day.
class BiosHandlers {
  public:
    BiosHandlers();

  private:
    HookedVector timer_;
    HookedVector user_tick_;
    HookedVector wait_;
    HookedVector keyboard_;
    HookedVector time_of_day_;
};

// DOS's handler at INT 21h for the functions the BIOS side of the machine answers.
class DosHandler {
  public:
    DosHandler();

  private:
    HookedVector dos_;
};

// Around the idle wait, which ends at the next tick: the main flow raises the timer interrupt of
// a tick that has come when the wait starts or ends, and moves the timer thread's timer on to
// the next tick, so that at a tick only one of them wakes.
class IdleTicks {
  public:
    IdleTicks();
    ~IdleTicks();
    IdleTicks(const IdleTicks&) = delete;
    IdleTicks& operator=(const IdleTicks&) = delete;
};

// The host thread that raises the timer interrupt at every tick of the real clock the main flow
// spends busy.
class TimerThread {
  public:
    TimerThread();
    ~TimerThread();
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

  private:
    HostTimerThread timer_;
};

// The idle wait's wake-up channel (timer ticks, signals, wake_idle).
class WakeChannel {
  public:
    WakeChannel();
    ~WakeChannel();
    WakeChannel(const WakeChannel&) = delete;
    WakeChannel& operator=(const WakeChannel&) = delete;
};

// SIGINT, SIGTERM and SIGHUP request a break; the previous handlers come back afterwards.
class BreakSignals {
  public:
    BreakSignals();
    ~BreakSignals();
    BreakSignals(const BreakSignals&) = delete;
    BreakSignals& operator=(const BreakSignals&) = delete;

  private:
    struct sigaction saved_[3];
};
// The signals that request a break, in the order BreakSignals saves them.
constexpr int BREAK_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// What a program's host process needs beyond the break signals, so that the terminal comes back
// however the process ends: SIGPIPE is ignored (a write to a pipe whose reader has gone fails
// instead, and the program ends through its exit path); SIGABRT, SIGSEGV, SIGBUS and
// std::terminate put the terminal's modes back before the process dies as it would have. The
// previous handlers come back afterwards.
class ProcessGuards {
  public:
    ProcessGuards();
    ~ProcessGuards();
    ProcessGuards(const ProcessGuards&) = delete;
    ProcessGuards& operator=(const ProcessGuards&) = delete;

  private:
    struct sigaction saved_pipe_ {};
};
// The signals whose end ProcessGuards makes give the terminal back first.
constexpr int FATAL_SIGNALS[] = {SIGABRT, SIGSEGV, SIGBUS};

// Whether a break now ends the program: one was requested, and the program has not begun to end.
bool break_ends_program();
// A write to standard output failed with this errno. The program ends through its exit path,
// unless it is already on it or not running: quietly when the reader of a pipe has gone
// (EPIPE), else as a fatal error naming the error. Throws for that.
void standard_output_failed(int error);
// True once a write of the screen to standard output failed: nothing more is written there.
bool screen_output_lost();

// Blocks until the descriptor (none when negative) is readable, the wake-up channel wakes (timer
// ticks, signals, wake_idle) or the limit passes, whichever comes first.
void wait_for_descriptor_or_wake(int descriptor, std::chrono::nanoseconds limit);

// The keyboard: standard input read as keystrokes, a terminal put in raw mode while it lasts.
class KeyboardInput {
  public:
    explicit KeyboardInput(bool from_standard_input);
    ~KeyboardInput();
    KeyboardInput(const KeyboardInput&) = delete;
    KeyboardInput& operator=(const KeyboardInput&) = delete;
};
// Puts the terminal back as it was before raw mode; nothing when it is not in raw mode.
void restore_terminal();
// A child program gets the terminal as the shell had it: raw mode is taken off until
// take_terminal_back() puts it on again. Nothing when the terminal is not in raw mode.
void lend_terminal();
void take_terminal_back();
// For a process about to die (a fatal signal, std::terminate): puts the terminal's modes back
// with async-signal-safe calls only, first the full-screen renderer's, then the keyboard's.
void restore_screen_terminal_now();
void restore_keyboard_terminal_now();
// The descriptor the idle wait watches for keys, while keys can still arrive there and the
// keyboard buffer has room.
std::optional<int> keyboard_wait_descriptor();
// Moves waiting bytes of standard input into the keyboard buffer, without blocking.
void read_keyboard_input();
// What a terminal sent, as keys: the escape sequences of the cursor, editing and function keys
// become DOS's extended keys (0, then the scan code), other whole sequences are left out, and
// every other byte is its own key (a lone ESC is ESC).
std::string keys_from_terminal(std::string_view bytes);
// The next key without taking it.
std::optional<uint8_t> peek_key();

// DOS's and the screen's part of boot and tear-down.
class DosSession {
  public:
    explicit DosSession(const BootOptions& options);
    ~DosSession();
    DosSession(const DosSession&) = delete;
    DosSession& operator=(const DosSession&) = delete;
};
class ScreenSession {
  public:
    explicit ScreenSession(const BootOptions& options);
    ~ScreenSession();
    ScreenSession(const ScreenSession&) = delete;
    ScreenSession& operator=(const ScreenSession&) = delete;
};

// A program's state (exit procedure, break request) as a fresh boot has it.
void reset_program_state();
// Whether the program's exit path has already finished the screen.
bool screen_finished();

}  // namespace pc::boot
