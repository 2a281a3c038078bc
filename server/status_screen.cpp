// The status screen: address line, title frame, headings, one line per answered request, bottom
// bar.

#include "server/status_screen.h"

#include <array>
#include <cmath>
#include <string>

#include "netclient/address_text.h"
#include "pc/bios.h"
#include "pc/console.h"
#include "server/configuration.h"
#include "server/connection_state.h"
#include "server/request_log.h"
#include "server/request_state.h"
#include "server/text_constants.h"

namespace {

namespace console = pc::console;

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

// The fixed texts of the frame, made once: the screen repaints them with every status line.
const std::string& frame_top_row() {
    static const std::string row =
        std::string(1, TOP_LEFT_CORNER) + std::string(FRAME_RULE_LENGTH, HORIZONTAL_LINE);
    return row;
}

const std::string& frame_top_row_end() {
    static const std::string row =
        std::string(FRAME_RULE_LENGTH, HORIZONTAL_LINE) + std::string(1, TOP_RIGHT_CORNER);
    return row;
}

const std::string& frame_bottom_row() {
    static const std::string row =
        std::string(console::COLUMNS - 1, ' ') + std::string(1, VERTICAL_LINE);
    return row;
}

const std::string& headings_row() {
    static const std::string row = padded(std::string(COLUMN_HEADINGS), FRAME_INNER_WIDTH);
    return row;
}

constexpr std::string_view FRAME_SIDE{&VERTICAL_LINE, 1};

void paint_title_row() {
    console::set_colors(LIGHT_GREY, BLACK);
    console::write(frame_top_row());
    console::set_colors(BLACK, LIGHT_GREY);
    console::write(SCREEN_TITLE);
    console::set_colors(LIGHT_GREY, BLACK);
    console::write(frame_top_row_end());
}

std::string request_line() {
    std::string line;
    line.reserve(console::COLUMNS + PATH_SHOWN);  // one room for the whole line
    line += VERTICAL_LINE;
    if (screen.request_counter < 10) {
        line += "  ";
    } else if (screen.request_counter < 100) {
        line += " ";
    }
    line += number_text(screen.request_counter);
    line += ' ';
    line += time_text();
    line += ' ';
    line += number_text(static_cast<uint32_t>(connections.current_connection));
    line += ' ';
    line += ip_to_text(connections.peer_address);
    line += ' ';
    const std::string_view domain = std::string_view(request.request_host).substr(0, DOMAIN_SHOWN);
    line += domain;
    line.append(DOMAIN_WIDTH - domain.size(), ' ');
    const std::string size = number_text(request.response_size);
    if (size.size() < SIZE_FIELD_WIDTH) {
        line.append(SIZE_FIELD_WIDTH - size.size(), ' ');
    }
    line += size;
    line += ' ';
    line += std::string_view(request.request_path).substr(0, PATH_SHOWN);
    return line;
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

void restart_status_lines() {
    screen.status_row = FIRST_REQUEST_ROW;
    screen.status_column = FIRST_REQUEST_COLUMN;
}

void draw_fresh_screen() {
    draw_screen_frame();
    restart_status_lines();
}

namespace {

std::string address_row_text() {
    std::string address_row;
    if (!connections.local_address_text.empty()) {
        address_row += std::string(ADDRESS_LABEL) + connections.local_address_text + " ";
    }
    address_row += std::string(NETMASK_LABEL) + connections.netmask_text +
                   std::string(GATEWAY_LABEL) + connections.gateway_text + std::string(PORT_LABEL) +
                   std::to_string(HTTP_PORT);
    return padded(address_row, console::COLUMNS).substr(0, console::COLUMNS);
}

std::string bottom_bar_text() {
    std::string bar(BOTTOM_BAR_TEXT);
    if (!settings.mydomain.empty()) {
        bar += std::string(" ") + VERTICAL_LINE + " " + screen_safe(settings.mydomain) +
               std::string(DOMAIN_SEPARATOR) + screen_safe(settings.dynip);
    }
    return padded(bar, console::COLUMNS).substr(0, console::COLUMNS);
}

// A row's text made again only when the texts it is made of changed: the status repaints the
// address row and the bottom bar twice for every request, and their texts rarely change (the
// bar's address does with a dynamic-DNS update).
template <size_t N>
class RowMemo {
  public:
    template <typename Make>
    const std::string& text(const std::array<const std::string*, N>& sources, Make make) {
        bool same = made_;
        for (size_t i = 0; i < N && same; ++i) {
            same = sources_[i] == *sources[i];
        }
        if (!same) {
            for (size_t i = 0; i < N; ++i) {
                sources_[i] = *sources[i];
            }
            row_ = make();
            made_ = true;
        }
        return row_;
    }

  private:
    bool made_ = false;
    std::array<std::string, N> sources_;
    std::string row_;
};

const std::string& address_row() {
    static RowMemo<3> memo;
    return memo.text(
        {&connections.local_address_text, &connections.netmask_text, &connections.gateway_text},
        address_row_text);
}

const std::string& bottom_bar() {
    static RowMemo<2> memo;
    return memo.text({&settings.mydomain, &settings.dynip}, bottom_bar_text);
}

bool fixed_rows_as_painted(const std::string& address_row, const std::string& bar) {
    const auto& last = screen.last_fixed_rows_paint;
    return last && last->console_activity == console::activity_count() &&
           last->attribute == console::current_attribute() &&
           last->status_row == screen.status_row && last->status_column == screen.status_column &&
           last->address_row == address_row && last->bottom_bar == bar;
}

// Kept in place: the rows' copies reuse their room.
void remember_fixed_rows_paint(const std::string& address_row, const std::string& bar) {
    FixedRowsPaint& last = screen.last_fixed_rows_paint ? *screen.last_fixed_rows_paint
                                                        : screen.last_fixed_rows_paint.emplace();
    last.console_activity = console::activity_count();
    last.attribute = console::current_attribute();
    last.status_row = screen.status_row;
    last.status_column = screen.status_column;
    last.address_row = address_row;
    last.bottom_bar = bar;
}

}  // namespace

void show_status() {
    const bool line_pending = request.line_pending;
    const std::string& address_row_shown = address_row();
    const std::string& bar = bottom_bar();
    if (!line_pending && fixed_rows_as_painted(address_row_shown, bar)) {
        return;  // the screen shows what this repaint would paint
    }
    if (screen.request_counter == 0 && line_pending) {
        draw_fresh_screen();
    }

    // The bottom row as a frame row, so a request line printed there keeps its right border
    // when it scrolls up.
    console::set_colors(LIGHT_GREY, BLUE);
    console::goto_xy(1, BOTTOM_ROW);
    console::write(frame_bottom_row());

    console::goto_xy(screen.status_column, screen.status_row);
    if (line_pending) {
        ++screen.request_counter;
        if (screen.request_counter == COUNTER_WRAP) {
            screen.request_counter = 0;
        }
        // The screen shows the bytes it would act on as "."; the log escapes them.
        const std::string line = request_line();
        console::write_line(screen_safe(line));
        if (settings.logfile == 1) {
            log_screen_line(std::string_view(line).substr(1));
        }
        request.request_host.clear();
        request.request_path.clear();
        request.line_pending = false;
    }
    // Said under the request line, once the screen is one that the next request line does not
    // clear.
    if ((line_pending || screen.request_counter != 0) && take_log_fault_notice()) {
        console::write_line(std::string(1, VERTICAL_LINE) + " " + std::string(LOG_FAULT_MESSAGE));
    }
    screen.status_row = console::where_y();
    screen.status_column = console::where_x();

    console::goto_xy(1, 1);
    console::set_colors(BLACK, LIGHT_GREY);
    console::write(address_row_shown);
    paint_title_row();

    console::goto_xy(1, BOTTOM_ROW);
    console::set_colors(BLACK, LIGHT_GREY);
    console::write(bar);

    console::goto_xy(1, 3);
    console::set_colors(LIGHT_GREY, BLUE);
    console::write(FRAME_SIDE);
    console::goto_xy(2, 3);
    console::set_colors(BRIGHT_WHITE, BLUE);
    console::write(headings_row());
    console::set_colors(LIGHT_GREY, BLUE);
    console::write(FRAME_SIDE);

    console::goto_xy(screen.status_column, screen.status_row);
    remember_fixed_rows_paint(address_row_shown, bar);
}
