#pragma once
// The built-in command interpreter that runs when a program asks DOS to run a command line
// through COMSPEC. It understands "PROGRAM ARGS <IN >OUT" (and ">>OUT") and the built-in
// "rename"/"ren A B". A program is looked for in the current directory, then along PATH, under
// its name or with .COM, .EXE or .BAT added, without regard to case, and is executed on the host
// as it is, with the DOS environment, never through a host shell; the caller waits for it.

#include <string_view>

namespace pc::dos {

constexpr std::string_view BAD_COMMAND = "Bad command or file name";

// The program's exit code; -1 when nothing could be run (after printing BAD_COMMAND for an
// unknown program).
int run_command_line(std::string_view command_line);

}  // namespace pc::dos
