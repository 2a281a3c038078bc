#pragma once
// A program's life on the PC: it starts at its entry and ends through the DOS exit path, which
// runs its termination handler exactly once however it ends (normal end, a fatal error, a
// signal as Ctrl-Break would).

#include <functional>
#include <span>
#include <string>

namespace pc {

using ProgramEntry = std::function<void(std::span<const std::string> args)>;

// Runs the entry on the booted machine and returns the DOS exit code.
int run_program(const ProgramEntry& entry, std::span<const std::string> args);

// Registers the termination handler (one; a later call replaces it).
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

// Each program defines its entry; the PC's boot calls it.
void program_entry(std::span<const std::string> args);
