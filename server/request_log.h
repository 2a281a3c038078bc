#pragma once
// The request log "zarvo.log": each request text as received, with the values of credential
// headers redacted and control bytes escaped, and the log's copy of every screen line.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "netclient/tcp_sessions.h"
#include "pc/dos_files.h"

constexpr std::string_view LOG_FILE_NAME = "zarvo.log";
constexpr std::string_view LOG_REQUEST_HEADING = "Request received from browser:";
constexpr std::string_view LOG_SCREEN_HEADING = "Log message on screen of Zarvo web server:";
// What the log writes for the value of a header that carries credentials.
constexpr std::string_view LOG_REDACTED = "[redacted]";
// What the screen says once when the log cannot be opened or written (a full disk, a read-only
// folder), until it has been written again.
constexpr std::string_view LOG_FAULT_MESSAGE = "Could not write zarvo.log";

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

// What the log's writes have met.
struct LogHealth {
    bool ends_inside_line = false;  // the last byte that went out is no line end
    bool cut = false;               // the last write came short: the next begins on a fresh line
    bool failing = false;           // it could not be opened or written, and has not been since
    bool fault_unsaid = false;      // failing, and the screen has not said so yet
};

struct RequestLogState {
    // The log, open from start-up to termination when the logfile setting is on.
    std::optional<pc::dos::FileHandle> log_file;
    // What the last text logged on each connection number left for the next one.
    std::array<LogCarry, CONNECTION_COUNT> log_carries{};
    LogHealth log_health;
};
extern RequestLogState request_log;

// Opens the log for appending and writes the separator line that begins a run.
void open_request_log();
// Logs request_text, going on from what the last text logged for current_connection left.
void log_request();
// The request text as the log writes it: credential header values redacted wherever they stand,
// lines split at CR or LF, control bytes escaped. carry is what the previous text on the same
// connection left, and is updated for the next one.
std::string log_safe_request(std::string_view text, LogCarry& carry);
std::string log_safe_request(std::string_view text);  // a text with nothing before it
// A closed connection's next text comes from a new client: the log takes nothing over to it.
void log_connection_closed(int16_t connection);
// Writes a line of the status screen into the log, with every control byte escaped.
void log_screen_line(std::string_view line);
// True once for each time the log started failing: the screen then says LOG_FAULT_MESSAGE.
bool take_log_fault_notice();
