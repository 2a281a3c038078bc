#pragma once
// The full-screen renderer of the tty screen and what gives its terminal back: curses' drawing of
// the buffer, the terminal's modes, SIGWINCH, and the restore of a dying process.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace pc {

// The full-screen renderer: draws the buffer on a terminal through curses, in colour, with code
// page 437 mapped to Unicode. Only glyphs and the terminal's own control sequences are sent: no
// byte of the buffer reaches the terminal raw. Curses never reads input (the keyboard owns it).
class TerminalRenderer {
  public:
    // Takes over `output` as a terminal of type `terminal_type` (empty: $TERM). Throws
    // std::runtime_error when curses cannot drive it.
    TerminalRenderer(const std::string& terminal_type, std::FILE* output);
    // Leaves the terminal as finish() does.
    ~TerminalRenderer();
    TerminalRenderer(const TerminalRenderer&) = delete;
    TerminalRenderer& operator=(const TerminalRenderer&) = delete;

    // Draws the cells that changed since the last draw and puts the cursor where the console's is.
    // A terminal of fewer than 25 lines shows the bottom rows; after a SIGWINCH (which the
    // renderer takes while it lives) the new size is taken in and every cell drawn.
    void draw();
    // Draws a last time and gives the terminal back. Where the terminal restores the screen it
    // had before (an alternate screen), the rows are printed there as plain text afterwards, so
    // the last lines stay readable at the shell prompt.
    void finish();
    // Gives the terminal back for a while (as at the end, without the plain rows); the next draw
    // after resume() takes it again and draws every cell.
    void suspend();
    void resume();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// True when a SIGWINCH came that the next draw has not yet taken in.
bool terminal_resize_pending();

// The line end for text written straight to `out`: CR LF on a terminal, LF elsewhere.
std::string_view line_end_for(std::FILE* out);

}  // namespace pc
