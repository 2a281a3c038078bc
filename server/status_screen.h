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

// What one request text left unfinished for the log's copy of the next text on its connection:
// a line cut off by the single receive goes on at the start of the next text.
struct LogCarry {
    enum class Line : uint8_t {
        Ended,       // the text ended with a line end
        Name,        // inside a line before its first ":"; name holds it so far
        Credential,  // inside a credential header line, after its ":"
        Folded,      // inside a line folded into a credential header's value
        Other,       // inside any other line
    } line = Line::Ended;
    std::string name;
    bool redacting = false;  // the last line that ended belongs to a credential header
    bool after_cr = false;   // the text ended in a CR, whose LF may begin the next text
};

void draw_screen_frame();
void show_status();
// Logs request_text, going on from what the last text logged for current_connection left.
void log_request();
// The request text as the log writes it: credential header values redacted wherever they stand,
// lines split at CR or LF, control bytes escaped. carry is what the previous text on the same
// connection left, and is updated for the next one.
std::string log_safe_request(std::string_view text, LogCarry& carry);
std::string log_safe_request(std::string_view text);  // a text with nothing before it
// A closed connection's next text comes from a new client: the log takes nothing over to it.
void log_connection_closed(int16_t connection);
void reset_status_screen();  // tests
