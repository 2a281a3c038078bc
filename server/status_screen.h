#pragma once
// The status screen, the request line and the request log.

#include <cstdint>
#include <string>
#include <string_view>

constexpr std::string_view SCREEN_TITLE = " THE ZARVO WEB SERVER ";
constexpr std::string_view COLUMN_HEADINGS =
    "  Nr Time      C IP of Request  Domain         Size     URL";
constexpr uint16_t COUNTER_WRAP = 9999;
constexpr std::string_view BOTTOM_BAR_TEXT = "  Press ESC to Quit ";
constexpr std::string_view LOG_REQUEST_HEADING = "Request received from browser:";
constexpr std::string_view LOG_SCREEN_HEADING = "Log message on screen of Zarvo web server:";
// What the log writes for the value of a header that carries credentials.
constexpr std::string_view LOG_REDACTED = "[redacted]";

extern uint16_t request_counter;
extern int status_row;
extern int status_column;

void draw_screen_frame();
void show_status();
void log_request();
// The request text as the log writes it: credentials redacted, control bytes escaped.
std::string log_safe_request(std::string_view text);
void reset_status_screen();  // tests
