#pragma once
// The host's side of a program's start: boot the PC, load the resident driver as DOS would
// before the program, run the program's entry and leave through the DOS exit path. Each
// program's main calls this with its own entry.

#include "pc/program.h"

namespace netkern {

// Returns the program's DOS exit code; 1 when the PC or the driver cannot be set up (why goes to
// standard error).
int boot_program(const pc::ProgramEntry& entry, int argc, char** argv);

}  // namespace netkern
