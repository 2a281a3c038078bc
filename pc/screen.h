#pragma once
// How the text buffer reaches the user (PC_SCREEN=tty|text|none) and the screen dump
// (PC_SCREEN_DUMP). The machine starts it at boot and finishes it when the program ends.

#include "pc/machine.h"

namespace pc {

// Clears the buffer (blank, light grey on black, cursor 1,1) and sets up the renderer.
void screen_start(const BootOptions& options);
// Draws what changed (tty mode); the idle wait and the timer call it, cheap when nothing did.
void screen_refresh();
// Program end: the dump file is written, the terminal keeps what the screen last showed.
void screen_finish();

}  // namespace pc
