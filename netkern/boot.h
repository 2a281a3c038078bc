#pragma once
// The host's side of a program's start: boot the PC, load the resident driver as DOS would
// before the program, run the program's entry and leave through the DOS exit path. Each
// program's main calls this with its own entry.

#include <functional>

#include "pc/program.h"

namespace netkern {

struct Settings;

// What a program's main says on the host once the PC and the driver are up, before the entry
// runs (and before the screen takes the terminal): it gets the driver's settings.
using BeforeEntry = std::function<void(const Settings& settings)>;

// Returns the program's DOS exit code; 1 when the PC or the driver cannot be set up (why goes to
// standard error). When a passive open could not get its host port, the host address, port and
// reason go to standard error after the program has ended and given the terminal back.
int boot_program(const pc::ProgramEntry& entry, int argc, char** argv,
                 const BeforeEntry& before_entry = {});

}  // namespace netkern
