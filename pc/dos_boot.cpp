#include "pc/dos_boot.h"

// Placeholder until the DOS services land; its owner replaces this file.
namespace pc {
void dos_start(const BootOptions&) {}
void dos_finish() {}
}  // namespace pc
