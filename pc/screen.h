#pragma once
// How the text buffer reaches the user (PC_SCREEN=tty|text|none) and the screen dump
// (PC_SCREEN_DUMP). The machine starts it at boot and finishes it when the program ends.

#include <cstdio>
#include <string>
#include <string_view>

#include "pc/machine.h"

namespace pc {

// Clears the buffer (blank, light grey on black, cursor 1,1) and sets up the renderer. In tty
// mode the terminal is taken over only at the first console activity, so a program that writes
// only standard output is never drawn full screen.
void screen_start(const BootOptions& options);
// Draws what changed (tty mode); the main flow calls it from the idle wait and the keyboard
// check. Cheap when nothing changed.
void screen_refresh();
// Program end: the dump file is written, the terminal keeps what the screen last showed.
void screen_finish();

// A host program that writes to the terminal itself (a child run through the command
// interpreter) runs between these two: the terminal is given back as the renderer found it (in
// the keyboard's modes, which the command interpreter also takes off for the child, so that the
// child has it as the shell had it), then taken again and drawn whole. Nothing happens unless
// the full-screen renderer is drawing.
void screen_suspend();
void screen_resume();

// Where the screen and DOS standard output go: the host's standard output as a terminal of type
// $TERM, unless a test gives another file (and terminal type) before screen_start. The file stays
// the caller's.
void set_screen_output(std::FILE* output, const std::string& terminal_type = {});

// The 25 rows as plain UTF-8 text, trailing blanks and blank rows at the end left out, each
// row ended by `line_end`: what stays on a terminal after the program.
std::string screen_as_plain_text(std::string_view line_end);

}  // namespace pc
