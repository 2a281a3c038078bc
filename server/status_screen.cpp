// The status screen (address line, title frame, headings, one line per answered request, bottom
// bar) and the request log.

#include "server/status_screen.h"

#include <array>
#include <cmath>

#include "netclient/address_text.h"
#include "netclient/tcp_sessions.h"
#include "pc/bios.h"
#include "pc/console.h"
#include "pc/dos_files.h"
#include "server/configuration.h"
#include "server/main_loop.h"
#include "server/request_routing.h"

uint16_t request_counter = 0;
int status_row = 4;
int status_column = 1;

namespace {

namespace console = pc::console;

// Code page 437 frame characters.
constexpr char VERTICAL_LINE = '\xB3';
constexpr char HORIZONTAL_LINE = '\xC4';
constexpr char TOP_LEFT_CORNER = '\xDA';
constexpr char TOP_RIGHT_CORNER = '\xBF';

constexpr int FIRST_REQUEST_ROW = 4;
constexpr int BOTTOM_ROW = 25;
constexpr size_t FRAME_RULE_LENGTH = 28;
constexpr size_t FRAME_INNER_WIDTH = 78;
constexpr size_t DOMAIN_SHOWN = 15;
constexpr size_t DOMAIN_WIDTH = 16;
constexpr size_t SIZE_FIELD_WIDTH = 8;
constexpr size_t PATH_SHOWN = 22;

constexpr std::string_view ADDRESS_LABEL = " IP:";
constexpr std::string_view NETMASK_LABEL = " NETMASK: ";
constexpr std::string_view GATEWAY_LABEL = "  GATEWAY: ";
constexpr std::string_view PORT_LABEL = "  Port:";
constexpr std::string_view DOMAIN_SEPARATOR = " = ";
constexpr std::string_view LINE_END = "\r\n";

// Text-mode colours.
constexpr uint8_t BLACK = 0;
constexpr uint8_t BLUE = 1;
constexpr uint8_t LIGHT_GREY = 7;
constexpr uint8_t BRIGHT_WHITE = 15;

// Header lines whose values the log never shows.
constexpr std::array<std::string_view, 3> CREDENTIAL_HEADERS = {"Authorization",
                                                                "Proxy-Authorization", "Cookie"};

std::string padded(std::string text, size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

// A number as text: a blank followed by its digits.
std::string number_text(uint32_t value) {
    std::string text(1, ' ');
    text += std::to_string(value);
    return text;
}

std::string two_digits(int value) {
    return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// Hours, minutes and seconds with the seconds rounded to the nearest (carried into the minutes).
std::string time_text() {
    const pc::TimeOfDay now = pc::time_of_day();
    int total = (now.hours * 60 + now.minutes) * 60 + now.seconds + (now.hundredths >= 50 ? 1 : 0);
    total %= 24 * 60 * 60;
    return two_digits(total / 3600) + ":" + two_digits(total / 60 % 60) + ":" +
           two_digits(total % 60);
}

// The bytes the console would act on rather than show (CR, LF, BS, BEL) would break the line's
// columns; outside bytes from the request show as "." instead.
std::string screen_safe(std::string_view text) {
    std::string shown(text);
    for (char& byte : shown) {
        if (byte == '\r' || byte == '\n' || byte == '\b' || byte == '\a') {
            byte = '.';
        }
    }
    return shown;
}

std::string frame_top_row() {
    return std::string(1, TOP_LEFT_CORNER) + std::string(FRAME_RULE_LENGTH, HORIZONTAL_LINE);
}

std::string frame_top_row_end() {
    return std::string(FRAME_RULE_LENGTH, HORIZONTAL_LINE) + std::string(1, TOP_RIGHT_CORNER);
}

void paint_title_row() {
    console::set_colors(LIGHT_GREY, BLACK);
    console::write(frame_top_row());
    console::set_colors(BLACK, LIGHT_GREY);
    console::write(SCREEN_TITLE);
    console::set_colors(LIGHT_GREY, BLACK);
    console::write(frame_top_row_end());
}

std::string request_line() {
    std::string line(1, VERTICAL_LINE);
    if (request_counter < 10) {
        line += "  ";
    } else if (request_counter < 100) {
        line += " ";
    }
    line += number_text(request_counter);
    line += ' ';
    line += time_text();
    line += ' ';
    line += number_text(static_cast<uint32_t>(current_connection));
    line += ' ';
    line += ip_to_text(peer_address);
    line += ' ';
    line += padded(request_host.substr(0, DOMAIN_SHOWN), DOMAIN_WIDTH);
    const std::string size = number_text(response_size);
    if (size.size() < SIZE_FIELD_WIDTH) {
        line.append(SIZE_FIELD_WIDTH - size.size(), ' ');
    }
    line += size;
    line += ' ';
    line += request_path.substr(0, PATH_SHOWN);
    return line;
}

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

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr size_t LONGEST_CREDENTIAL_HEADER = 19;  // "Proxy-Authorization"

bool is_credential_name(std::string_view name) {
    for (const auto credential : CREDENTIAL_HEADERS) {
        if (equals_ignoring_case(name, credential)) {
            return true;
        }
    }
    return false;
}

bool is_folded(std::string_view content) {
    return !content.empty() && (content.front() == ' ' || content.front() == '\t');
}

// One request text's carry for each connection number.
std::array<LogCarry, CONNECTION_COUNT> log_carries{};

void write_log(std::string_view text) {
    if (log_file) {
        pc::dos::write_file(*log_file, text);
    }
}

void write_log_line(std::string_view text) {
    write_log(text);
    write_log(LINE_END);
}

}  // namespace

void draw_screen_frame() {
    console::set_colors(BRIGHT_WHITE, BLUE);
    console::clear_screen();
    console::set_colors(BLACK, LIGHT_GREY);
    console::write(std::string(console::COLUMNS, ' '));
    paint_title_row();
    console::set_colors(LIGHT_GREY, BLUE);
    const std::string frame_row = std::string(1, VERTICAL_LINE) +
                                  std::string(FRAME_INNER_WIDTH, ' ') +
                                  std::string(1, VERTICAL_LINE);
    for (int row = 3; row < BOTTOM_ROW; ++row) {
        console::write(frame_row);
    }
    console::set_colors(BLACK, LIGHT_GREY);
    console::write(std::string(console::COLUMNS, ' '));
}

void show_status() {
    const bool line_pending = !request_host.empty() || !request_path.empty();
    if (request_counter == 0 && line_pending) {
        draw_screen_frame();
        status_row = FIRST_REQUEST_ROW;
        status_column = 1;
    }

    // The bottom row as a frame row, so a request line printed there keeps its right border
    // when it scrolls up.
    console::set_colors(LIGHT_GREY, BLUE);
    console::goto_xy(1, BOTTOM_ROW);
    console::write(std::string(console::COLUMNS - 1, ' ') + std::string(1, VERTICAL_LINE));

    console::goto_xy(status_column, status_row);
    if (line_pending) {
        ++request_counter;
        if (request_counter == COUNTER_WRAP) {
            request_counter = 0;
        }
        // The screen shows the bytes it would act on as "."; the log escapes them.
        const std::string line = request_line();
        console::write_line(screen_safe(line));
        if (logfile == 1) {
            write_log_line(log_escaped(std::string_view(line).substr(1), false));
        }
        request_host.clear();
        request_path.clear();
    }
    status_row = console::where_y();
    status_column = console::where_x();

    console::goto_xy(1, 1);
    console::set_colors(BLACK, LIGHT_GREY);
    std::string address_row;
    if (!local_address_text.empty()) {
        address_row += std::string(ADDRESS_LABEL) + local_address_text + " ";
    }
    address_row += std::string(NETMASK_LABEL) + netmask_text + std::string(GATEWAY_LABEL) +
                   gateway_text + std::string(PORT_LABEL) + std::to_string(HTTP_PORT);
    console::write(padded(address_row, console::COLUMNS).substr(0, console::COLUMNS));
    paint_title_row();

    console::goto_xy(1, BOTTOM_ROW);
    console::set_colors(BLACK, LIGHT_GREY);
    std::string bar(BOTTOM_BAR_TEXT);
    if (!mydomain.empty()) {
        bar += std::string(" ") + VERTICAL_LINE + " " + screen_safe(mydomain) +
               std::string(DOMAIN_SEPARATOR) + screen_safe(dynip);
    }
    console::write(padded(bar, console::COLUMNS).substr(0, console::COLUMNS));

    console::goto_xy(1, 3);
    console::set_colors(LIGHT_GREY, BLUE);
    console::write(std::string(1, VERTICAL_LINE));
    console::goto_xy(2, 3);
    console::set_colors(BRIGHT_WHITE, BLUE);
    console::write(padded(std::string(COLUMN_HEADINGS), FRAME_INNER_WIDTH));
    console::set_colors(LIGHT_GREY, BLUE);
    console::write(std::string(1, VERTICAL_LINE));

    console::goto_xy(status_column, status_row);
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
        log_carries[static_cast<size_t>(connection)] = LogCarry{};
    }
}

void log_request() {
    std::string_view text = request_text;
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    write_log_line(" ");
    write_log_line(LOG_REQUEST_HEADING);
    LogCarry fresh;
    LogCarry& carry = current_connection >= 0 && current_connection < CONNECTION_COUNT
                          ? log_carries[static_cast<size_t>(current_connection)]
                          : fresh;
    write_log_line(log_safe_request(text, carry));
    write_log_line(LOG_SCREEN_HEADING);
}

void reset_status_screen() {
    log_carries.fill(LogCarry{});
    request_counter = 0;
    status_row = FIRST_REQUEST_ROW;
    status_column = 1;
}
