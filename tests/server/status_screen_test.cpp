// The status screen read back from the video buffer.

#include "server/status_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/server/screen_fixture.h"

namespace screen_tests {
namespace {

TEST_F(StatusScreenTest, FrameRowsAndColours) {
    // Leaves text in the body area, so the blank rows checked below prove that drawing the frame
    // clears it.
    console::goto_xy(10, 12);
    console::write("left over");
    draw_screen_frame();

    EXPECT_EQ(row_bytes(1), padded(""));
    expect_attributes(1, 1, 80, BLACK_ON_GREY);

    EXPECT_EQ(row_bytes(2), TOP_RULE + std::string(SCREEN_TITLE) + TOP_RULE_END);
    expect_attributes(2, 1, 29, GREY_ON_BLACK);
    // The title takes columns 30 to 51 and is the only inverse part of row 2.
    expect_attributes(2, 30, 51, BLACK_ON_GREY);
    expect_attributes(2, 52, 80, GREY_ON_BLACK);

    for (int row = 3; row <= 24; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(row_bytes(row), BAR + std::string(78, ' ') + BAR);
        expect_attributes(row, 1, 80, GREY_ON_BLUE);
    }
    EXPECT_EQ(row_bytes(25), padded(""));
    expect_attributes(25, 1, 80, BLACK_ON_GREY);
}

TEST_F(StatusScreenTest, StartUpStatusRepaintsTheFixedRowsOnly) {
    draw_screen_frame();
    // The saved status position is where the cursor must be once the fixed rows are painted, as
    // the last two checks confirm.
    screen.status_row = 4;
    screen.status_column = 1;
    show_status();

    EXPECT_EQ(row_bytes(1), padded(" IP:10.0.0.5  NETMASK: 255.0.0.0  GATEWAY: 10.0.0.1  Port:80"));
    expect_attributes(1, 1, 80, BLACK_ON_GREY);
    EXPECT_EQ(row_bytes(2), TOP_RULE + std::string(SCREEN_TITLE) + TOP_RULE_END);
    EXPECT_EQ(row_bytes(3), BAR + padded(std::string(COLUMN_HEADINGS), 78) + BAR);
    expect_attributes(3, 1, 1, GREY_ON_BLUE);
    expect_attributes(3, 2, 79, WHITE_ON_BLUE);
    expect_attributes(3, 80, 80, GREY_ON_BLUE);
    EXPECT_EQ(row_bytes(4), BAR + std::string(78, ' ') + BAR);
    EXPECT_EQ(row_bytes(25), padded(std::string(BOTTOM_BAR_TEXT)));
    expect_attributes(25, 1, 80, BLACK_ON_GREY);
    // No request line was pending, so nothing was counted and row 4 stayed blank.
    EXPECT_EQ(screen.request_counter, 0);
    EXPECT_EQ(console::where_y(), 4);
    EXPECT_EQ(console::where_x(), 1);
}

TEST_F(StatusScreenTest, AddressLineWithoutALocalAddressAndBarWithADomain) {
    // With no address text the "IP:" label goes as well, and the line starts at the netmask.
    connections.local_address_text.clear();
    settings.mydomain = "home.dyn.test";
    settings.dynip = "1.2.3.4";
    show_status();
    EXPECT_EQ(row_bytes(1), padded(" NETMASK: 255.0.0.0  GATEWAY: 10.0.0.1  Port:80"));
    EXPECT_EQ(row_bytes(25),
              padded(std::string(BOTTOM_BAR_TEXT) + " " + BAR + " home.dyn.test = 1.2.3.4"));
}

// A repaint with no request line may find the screen as the last one left it; anything that
// changed since, written on the screen or not, is painted again.
TEST_F(StatusScreenTest, RepaintWithoutALineRestoresWhatChangedSinceTheLastOne) {
    const std::string address_row =
        padded(" IP:10.0.0.5  NETMASK: 255.0.0.0  GATEWAY: 10.0.0.1  Port:80");
    const std::string new_address_row =
        padded(" IP:10.0.0.6  NETMASK: 255.255.0.0  GATEWAY: 10.0.0.1  Port:80");
    // The cases run in this order on one screen and their changes add up: the domain stays in the
    // bar and the cursor on row 9 for the rows after the one that set them. Moving a case means
    // changing the expectations that follow.
    const struct {
        const char* change;
        // A plain function pointer, so the lambdas capture nothing and can change only global
        // state.
        void (*make)();
        std::string bar;
        int cursor_row;
        bool new_addresses;
    } cases[] = {
        {"nothing", [] {}, padded(std::string(BOTTOM_BAR_TEXT)), 4, false},
        {"a write over the fixed rows",
         [] {
             console::goto_xy(1, 1);
             console::write("left over");
             console::goto_xy(1, 25);
             console::write("left over");
             // Puts the cursor back on the status position, so the overwritten rows are all that
             // differs from the last repaint.
             console::goto_xy(1, 4);
         },
         padded(std::string(BOTTOM_BAR_TEXT)), 4, false},
        {"colours only", [] { console::set_colors(14, 4); }, padded(std::string(BOTTOM_BAR_TEXT)),
         4, false},
        {"the domain's address",
         [] {
             settings.mydomain = "home.dyn.test";
             settings.dynip = "1.2.3.4";
         },
         padded(std::string(BOTTOM_BAR_TEXT) + " " + BAR + " home.dyn.test = 1.2.3.4"), 4, false},
        {"the status cursor", [] { screen.status_row = 9; },
         padded(std::string(BOTTOM_BAR_TEXT) + " " + BAR + " home.dyn.test = 1.2.3.4"), 9, false},
        {"the local address and the netmask",
         [] {
             connections.local_address_text = "10.0.0.6";
             connections.netmask_text = "255.255.0.0";
         },
         padded(std::string(BOTTOM_BAR_TEXT) + " " + BAR + " home.dyn.test = 1.2.3.4"), 9, true},
    };
    draw_screen_frame();
    // The first repaint leaves a finished screen behind, which the "nothing" case then finds
    // unchanged.
    show_status();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        c.make();
        show_status();
        EXPECT_EQ(row_bytes(1), c.new_addresses ? new_address_row : address_row);
        expect_attributes(1, 1, 80, BLACK_ON_GREY);
        EXPECT_EQ(row_bytes(25), c.bar);
        expect_attributes(25, 1, 80, BLACK_ON_GREY);
        // The body colours must be current again after a repaint, even when the case before it set
        // others.
        EXPECT_EQ(console::current_attribute(), GREY_ON_BLUE);
        EXPECT_EQ(console::where_y(), c.cursor_row);
        EXPECT_EQ(console::where_x(), 1);
    }
}

// The counter and the size each have a blank and then a least width, 3 and 7, so longer numbers
// push the rest of the line right: counter 1000 moves it by one column. The host is cut or filled
// to 15 characters and a blank, which turns "twenty.chars.host.xy" into "twenty.chars.ho". The
// 27-character path in the third row shows its first 22.
TEST_F(StatusScreenTest, RequestLineFields) {
    struct Case {
        uint16_t counter_before;
        std::string host, path;
        uint32_t size;
        std::string expected;
    };
    const std::string time_and_connection = " 12:34:56  2 10.1.2.3 ";
    const Case cases[] = {
        {0, "abc", "INDEX.HTM", 0,
         BAR + "   1" + time_and_connection + "abc             " + "       0 INDEX.HTM"},
        {9, "twenty.chars.host.xy", "WWW\\A.HTM", 12345678,
         BAR + "  10" + time_and_connection + "twenty.chars.ho " + " 12345678 WWW\\A.HTM"},
        {99, "h", "WWW\\VERY\\LONG\\PATH\\NAME.HTM", 1,
         BAR + " 100" + time_and_connection + "h               " +
             "       1 WWW\\VERY\\LONG\\PATH\\NAM"},
        {999, "", "X.GIF", 123456789,
         BAR + " 1000" + time_and_connection + "                " + " 123456789 X.GIF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Every case starts from a clean frame and row 4, since showing a line moves the status
        // row on.
        draw_screen_frame();
        screen.request_counter = c.counter_before;
        screen.status_row = 4;
        screen.status_column = 1;
        show_request(c.host, c.path, c.size);
        // Compares one cell more than the expected text, so that a cut path which runs on would be
        // noticed.
        EXPECT_EQ(row_bytes(4).substr(0, c.expected.size() + 1), c.expected + " ");
        EXPECT_EQ(screen.request_counter, c.counter_before + 1);
        // Showing a line uses up the host and the path, so they cannot turn up in the next
        // request's line.
        EXPECT_TRUE(request.request_host.empty());
        EXPECT_TRUE(request.request_path.empty());
        EXPECT_EQ(screen.status_row, 5);
        EXPECT_EQ(screen.status_column, 1);
    }
}

TEST_F(StatusScreenTest, FirstLineClearsStartUpOutputAndStartsOnRowFour) {
    console::goto_xy(1, 9);
    console::write_line("No zarvo.cfg file found");
    // The saved row is ignored for the first request: a counter of 0 makes show_status clear the
    // screen and begin on row 4, which leaves 5 as the next row.
    screen.status_row = 10;
    show_request("abc", "INDEX.HTM", 5);
    EXPECT_EQ(row_bytes(9), BAR + std::string(78, ' ') + BAR);
    EXPECT_EQ(row_bytes(4).substr(0, 5), BAR + "   1");
    EXPECT_EQ(screen.status_row, 5);
}

// The step from 9998 gives 0 instead of 9999, and that line still goes to its own row 12. The 0
// left behind then acts as it does at start-up: the next line clears the screen, goes to row 4 and
// is numbered 1.
TEST_F(StatusScreenTest, CounterWrapsAt9999AndTheNextLineStartsAFreshScreen) {
    draw_screen_frame();
    screen.request_counter = 9998;
    screen.status_row = 12;
    show_request("abc", "A.HTM", 5);
    EXPECT_EQ(row_bytes(12).substr(0, 5), BAR + "   0");
    EXPECT_EQ(screen.request_counter, 0);

    show_request("abc", "B.HTM", 5);
    EXPECT_EQ(row_bytes(4).substr(0, 5), BAR + "   1");
    EXPECT_EQ(row_bytes(12), BAR + std::string(78, ' ') + BAR);
    EXPECT_EQ(screen.request_counter, 1);
}

TEST_F(StatusScreenTest, LinesScrollAtTheBottomKeepingTheFrame) {
    show_request("abc", "FIRST.HTM", 1);
    for (int line = 2; line <= 23; ++line) {
        show_request("abc", "N.HTM", 1);
    }
    // 23 lines: rows 4 to 24 took 21, two more scrolled the screen up by two rows.
    EXPECT_EQ(row_bytes(4).substr(0, 5), BAR + "   3");
    EXPECT_EQ(row_bytes(24).substr(0, 5), BAR + "  23");
    // Index 79 is column 80: rows uncovered by scrolling must get their right border back.
    EXPECT_EQ(row_bytes(24).substr(79), BAR);
    EXPECT_EQ(row_bytes(23).substr(79), BAR);
    EXPECT_EQ(row_bytes(2), TOP_RULE + std::string(SCREEN_TITLE) + TOP_RULE_END);
    EXPECT_EQ(row_bytes(3), BAR + padded(std::string(COLUMN_HEADINGS), 78) + BAR);
    EXPECT_EQ(row_bytes(25), padded(std::string(BOTTOM_BAR_TEXT)));
    // Row 25 means the body is full. The scroll waits for the next line, which is why 23 lines
    // caused two scrolls and not three.
    EXPECT_EQ(screen.status_row, 25);
}

TEST_F(StatusScreenTest, OutsideBytesCannotMoveTheCursorAndAreEscapedInTheLog) {
    const std::string path = open_log();
    draw_screen_frame();
    // A counter other than 0 keeps this line from starting a fresh screen; it is shown as number
    // 2.
    screen.request_counter = 1;
    screen.status_row = 4;
    show_request("a\nb\rc\bd\ae", "X.HTM", 1);
    // The host starts at index 27, after the border, 4 counter cells and 22 for time, connection
    // and peer. Each control byte takes one cell as a dot.
    EXPECT_EQ(row_bytes(4).substr(27, 16), "a.b.c.d.e       ");
    EXPECT_EQ(screen.status_row, 5);
    // The host is filled to 16 before the escapes are put in: its 9 raw bytes get 7 blanks,
    // however long the escaped text becomes.
    EXPECT_EQ(read_log(path), "   2 12:34:56  2 10.1.2.3 a\\x0Ab\\x0Dc\\x08d\\x07e" +
                                  std::string(7, ' ') + "       1 X.HTM\r\n");
}
}  // namespace
}  // namespace screen_tests
