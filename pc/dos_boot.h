#pragma once
// DOS's part of booting the machine: drive mappings, the environment block, the file table.

#include "pc/machine.h"

namespace pc {

// Fills the environment block from the options and takes the drive mappings.
void dos_start(const BootOptions& options);
// Closes every file and forgets the environment (machine tear-down).
void dos_finish();

}  // namespace pc
