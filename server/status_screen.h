#pragma once
// The status screen, the request line and the request log.

#include <cstdint>
#include <string_view>

constexpr std::string_view SCREEN_TITLE = " THE ZARVO WEB SERVER ";
constexpr std::string_view COLUMN_HEADINGS =
    "  Nr Time      C IP of Request  Domain         Size     URL";
constexpr uint16_t COUNTER_WRAP = 9999;

extern uint16_t request_counter;
extern int status_row;
extern int status_column;

void draw_screen_frame();
void show_status();
void log_request();
void reset_status_screen();  // tests
