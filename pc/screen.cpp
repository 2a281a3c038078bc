#include "pc/screen.h"

// Placeholder until the video services land; its owner replaces this file.
namespace pc {
void screen_start(const BootOptions&) {}
void screen_refresh() {}
void screen_finish() {}
}  // namespace pc
