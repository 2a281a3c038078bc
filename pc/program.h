#pragma once
// A program's life on the PC: it starts at its entry and ends through the DOS exit path, which
// runs its termination handler exactly once however it ends (normal end, a fatal error, a
// signal as Ctrl-Break would).

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace pc {

// A fatal error (an exception escaping the entry) is shown as this and what() after the
// termination handler, on the screen (on standard error, as glyphs, when the screen shows nothing
// or can no longer be written), and the program ends with FATAL_ERROR_EXIT_CODE. A failed write
// to standard output is one (quietly when a pipe's reader has gone). A break (SIGINT, SIGTERM,
// SIGHUP) ends it as Ctrl-Break does on DOS, with BREAK_EXIT_CODE.
constexpr std::string_view RUNTIME_ERROR_PREFIX = "Runtime error: ";
constexpr int FATAL_ERROR_EXIT_CODE = 1;
constexpr int BREAK_EXIT_CODE = 0;

using ProgramEntry = std::function<void(std::span<const std::string> args)>;

// Runs the entry on the booted machine and returns the DOS exit code (its low byte): 0 for a
// normal return, the code given to exit_program, or the codes above. After the termination
// handler the screen is finished and the terminal restored.
int run_program(const ProgramEntry& entry, std::span<const std::string> args);

// Registers the termination handler (one; a later call replaces it). It runs once, however the
// program ends; an exit_program inside it ends the handler and sets the exit code.
void set_exit_procedure(std::function<void()> procedure);
// Ends the program through the exit path. Throws ProgramExit, which run_program catches.
[[noreturn]] void exit_program(int code = 0);

struct ProgramExit {
    int code = 0;
};

// True once SIGINT, SIGTERM or SIGHUP has arrived.
bool break_requested();
// Ends the program if a break was requested: the PC's polling points call it.
void check_break();

}  // namespace pc
