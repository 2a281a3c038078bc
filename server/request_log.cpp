// The request log: redaction of credential header values across the texts of one connection,
// escaping of control bytes, and the log's lines.

#include "server/request_log.h"

#include <algorithm>
#include <utility>

#include "pc/text_case.h"
#include "server/connection_state.h"
#include "server/request_state.h"
#include "server/text_constants.h"

namespace {

constexpr size_t SEPARATOR_LENGTH = 70;

// Header lines whose values the log never shows.
constexpr std::array<std::string_view, 3> CREDENTIAL_HEADERS = {"Authorization",
                                                                "Proxy-Authorization", "Cookie"};
// A line whose name has grown longer than this, with no ":" yet, names no credential header.
constexpr size_t LONGEST_CREDENTIAL_HEADER = [] {
    size_t longest = 0;
    for (const std::string_view name : CREDENTIAL_HEADERS) {
        longest = std::max(longest, name.size());
    }
    return longest;
}();

bool is_log_escaped(unsigned char byte, bool keep_line_ends) {
    if (byte == 0x7F) {
        return true;
    }
    if (byte >= 0x20 || byte == '\t') {
        return false;
    }
    return !(keep_line_ends && (byte == '\r' || byte == '\n'));
}

// Control bytes as \xHH, so the log can never carry a terminal's escape sequence.
std::string log_escaped(std::string_view text, bool keep_line_ends) {
    constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (is_log_escaped(byte, keep_line_ends)) {
            escaped += "\\x";
            escaped += HEX[byte >> 4];
            escaped += HEX[byte & 0x0F];
        } else {
            escaped += ch;
        }
    }
    return escaped;
}

bool is_credential_name(std::string_view name) {
    for (const auto credential : CREDENTIAL_HEADERS) {
        if (pc::equal_ignoring_case(name, credential)) {
            return true;
        }
    }
    return false;
}

bool is_folded(std::string_view content) {
    return !content.empty() && (content.front() == ' ' || content.front() == '\t');
}

void note_log_fault() {
    LogHealth& health = request_log.log_health;
    if (!health.failing) {
        health.failing = true;
        health.fault_unsaid = true;
    }
}

// Writes text and notes what went out; true when it went out whole.
bool put_log(std::string_view text) {
    LogHealth& health = request_log.log_health;
    const size_t written = pc::dos::write_file_part(*request_log.log_file, text);
    if (written != 0) {
        health.ends_inside_line = text[written - 1] != '\n';
    }
    if (written != text.size()) {
        health.cut = true;
        note_log_fault();
        return false;
    }
    health.cut = false;
    health.failing = false;
    return true;
}

// An entry cut short (the disk was full) never runs into what is written once there is room: that
// begins on a line of its own.
void write_log(std::string_view text) {
    if (!request_log.log_file || text.empty()) {
        return;
    }
    const LogHealth& health = request_log.log_health;
    if (health.cut && health.ends_inside_line && !text.starts_with(LINE_END.front()) &&
        !put_log(LINE_END)) {
        return;
    }
    put_log(text);
}

void write_log_line(std::string_view text) {
    write_log(text);
    write_log(LINE_END);
}

}  // namespace

void open_request_log() {
    request_log.log_file = pc::dos::open_file(LOG_FILE_NAME, pc::dos::OpenMode::Append);
    if (!request_log.log_file) {
        note_log_fault();
    }
    write_log_line(std::string(SEPARATOR_LENGTH, HORIZONTAL_LINE));
}

std::string log_safe_request(std::string_view text, LogCarry& carry) {
    using Line = LogCarry::Line;
    std::string safe;
    size_t at = 0;
    // A CR LF cut between two texts is still one line end.
    if (carry.after_cr && text.starts_with('\n')) {
        safe += '\n';
        at = 1;
    }
    carry.after_cr = false;
    while (at < text.size()) {
        const size_t end = text.find_first_of("\r\n", at);
        const std::string_view content =
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        std::string_view line_end;
        if (end != std::string_view::npos) {
            const bool cr_lf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
            line_end = text.substr(end, cr_lf ? 2 : 1);
        }

        // A line that goes on from the text before keeps what was found of it there.
        const bool continued = carry.line != Line::Ended;
        Line line = carry.line;
        if (!continued) {
            if (content.empty()) {
                carry.redacting = false;
                line = Line::Other;
            } else if (carry.redacting && is_folded(content)) {
                line = Line::Folded;
            } else {
                carry.redacting = false;
                carry.name.clear();
                line = Line::Name;
            }
        }

        switch (line) {
            case Line::Name: {
                const size_t colon = content.find(':');
                if (colon == std::string_view::npos) {
                    carry.name += content;
                    if (carry.name.size() > LONGEST_CREDENTIAL_HEADER || !line_end.empty()) {
                        line = Line::Other;
                    }
                    safe += log_escaped(content, true);
                } else if (is_credential_name(carry.name + std::string(content.substr(0, colon)))) {
                    line = Line::Credential;
                    safe += log_escaped(content.substr(0, colon + 1), true);
                    safe += ' ';
                    safe += LOG_REDACTED;
                } else {
                    line = Line::Other;
                    safe += log_escaped(content, true);
                }
                break;
            }
            case Line::Credential:
                // The rest of a value whose start the text before had.
                if (!content.empty()) {
                    safe += LOG_REDACTED;
                }
                break;
            case Line::Folded:
                break;  // a folded continuation goes with the value it continues
            case Line::Ended:
            case Line::Other:
                safe += log_escaped(content, true);
                break;
        }
        if (line != Line::Folded) {
            safe += log_escaped(line_end, true);
        }

        if (line_end.empty()) {
            carry.line = line;  // the text ends inside this line
            break;
        }
        carry.line = Line::Ended;
        if (line == Line::Credential) {
            carry.redacting = true;
        }
        at = end + line_end.size();
        carry.after_cr = line_end == "\r" && at == text.size();
    }
    return safe;
}

std::string log_safe_request(std::string_view text) {
    LogCarry fresh;
    return log_safe_request(text, fresh);
}

void log_connection_closed(int16_t connection) {
    if (connection >= 0 && connection < CONNECTION_COUNT) {
        request_log.log_carries[static_cast<size_t>(connection)] = LogCarry{};
    }
}

void log_request() {
    write_log_line(" ");
    write_log_line(LOG_REQUEST_HEADING);
    LogCarry fresh;
    const int16_t connection = connections.current_connection;
    LogCarry& carry = connection >= 0 && connection < CONNECTION_COUNT
                          ? request_log.log_carries[static_cast<size_t>(connection)]
                          : fresh;
    // The trailing blanks go from what is written only: read with the text, they may begin a
    // folded line that the next text on the connection goes on with.
    std::string safe = log_safe_request(request.request_text, carry);
    while (!safe.empty() && safe.back() == ' ') {
        safe.pop_back();
    }
    write_log_line(safe);
    write_log_line(LOG_SCREEN_HEADING);
}

void log_screen_line(std::string_view line) {
    write_log_line(log_escaped(line, false));
}

bool take_log_fault_notice() {
    return std::exchange(request_log.log_health.fault_unsaid, false);
}
