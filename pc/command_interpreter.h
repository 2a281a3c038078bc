#pragma once
// The built-in command interpreter that runs when a program asks DOS to run a command line
// through COMSPEC. It understands "PROGRAM ARGS <IN >OUT" (and ">>OUT") and the built-in
// "rename"/"ren A B". A program is looked for in the current directory, then along PATH, under
// its name or with .COM, .EXE or .BAT added, without regard to case, and is executed on the host
// as it is, with the DOS environment, never through a host shell; the caller waits for it. The
// child has the terminal as the shell had it (the keyboard's raw mode and the full screen are
// off meanwhile), in a process group of its own that the PC signals: a break while it runs asks
// the group to end (SIGTERM), kills it if the child has not ended after a grace period, and then
// ends the program. A child still running at the program time limit (BootOptions) is killed with
// its group, and the caller goes on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pc::dos {

constexpr std::string_view BAD_COMMAND = "Bad command or file name";
constexpr std::string_view FILE_NOT_FOUND = "File not found";
constexpr std::string_view FILE_CREATION_ERROR = "File creation error";
constexpr std::string_view RENAME_FAILED = "Duplicate file name or file not found";
constexpr std::string_view PARAMETER_MISSING = "Required parameter missing";
constexpr std::string_view TOO_MANY_PARAMETERS = "Too many parameters";
constexpr std::string_view INVALID_PARAMETER = "Invalid parameter";

// A command line taken apart. Words are split at blanks (spaces and tabs) with no quoting;
// "<", ">" and ">>" take the file name that follows them, with or without a blank between,
// anywhere on the line; a later redirection of the same stream replaces an earlier one.
struct CommandLine {
    std::vector<std::string> words;  // the program, then its arguments
    std::optional<std::string> input;
    std::optional<std::string> output;
    bool append_output = false;  // ">>"
};

// Empty when the line cannot be taken apart: a control byte other than a tab, or a
// redirection sign with no file name after it.
std::optional<CommandLine> parse_command_line(std::string_view command_line);

// What run_command_line gives for a program that was still running at the program time limit:
// it was killed with every process of its group, so what it wrote may stop anywhere.
constexpr int PROGRAM_TIME_LIMIT_REACHED = -2;

// The program's exit code (128 + the signal's number when a signal ended it);
// PROGRAM_TIME_LIMIT_REACHED for one ended at the time limit; -1 when nothing could be run:
// BAD_COMMAND is printed for an unknown program, FILE_NOT_FOUND for a missing input file,
// FILE_CREATION_ERROR for an output file that cannot be made; an empty or malformed line runs
// nothing and prints nothing. The built-in rename gives 0, or 1 after printing why it failed.
int run_command_line(std::string_view command_line);

}  // namespace pc::dos
