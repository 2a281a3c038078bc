#pragma once
// The status screen: the address row, the title frame, the column headings, one line per answered
// request (copied into the log) and the bottom bar.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pc/console.h"

constexpr std::string_view SCREEN_TITLE = " THE ZARVO WEB SERVER ";
constexpr std::string_view COLUMN_HEADINGS =
    "  Nr Time      C IP of Request  Domain         Size     URL";
constexpr uint16_t COUNTER_WRAP = 9999;
constexpr std::string_view BOTTOM_BAR_TEXT = "  Press ESC to Quit ";
// Where the first request line goes on a freshly drawn screen.
constexpr int FIRST_REQUEST_ROW = 4;
constexpr int FIRST_REQUEST_COLUMN = 1;
// The bottom bar's row, where the dynamic-DNS client also puts its results.
constexpr int BOTTOM_ROW = pc::console::ROWS;

// Text-mode colours.
constexpr uint8_t BLACK = 0;
constexpr uint8_t BLUE = 1;
constexpr uint8_t LIGHT_GREY = 7;
constexpr uint8_t BRIGHT_WHITE = 15;

// What the last status repaint left: the console's activity count and colours after it, the
// status cursor, and the address row and bottom bar it painted. While all of them still hold, the
// fixed rows show what a repaint would paint, so one without a request line has nothing to do.
struct FixedRowsPaint {
    uint64_t console_activity = 0;
    uint8_t attribute = 0;
    int status_row = 0;
    int status_column = 0;
    std::string address_row;
    std::string bottom_bar;
    bool operator==(const FixedRowsPaint&) const = default;
};

struct ScreenState {
    // Requests shown so far, back to 0 at COUNTER_WRAP.
    uint16_t request_counter = 0;
    // Where the next request line goes.
    int status_row = FIRST_REQUEST_ROW;
    int status_column = FIRST_REQUEST_COLUMN;
    std::optional<FixedRowsPaint> last_fixed_rows_paint;
};
extern ScreenState screen;

void draw_screen_frame();
// The status position back at the first request row, where the next request line goes.
void restart_status_lines();
// The whole screen drawn anew and the next request line on its first request row.
void draw_fresh_screen();
void show_status();
