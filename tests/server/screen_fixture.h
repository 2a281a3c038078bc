/*
 * Reads video memory back as byte strings and attributes, so a test can compare a whole painted
 * row at once. The fixture boots the machine in its constructor, then SetUp fills the server's
 * global state, which outlives a test and is therefore reset again in TearDown. A test changes
 * further globals, calls show_status directly or through show_request, and checks the rows. For
 * the log, open_log comes before the request and read_log after it, since reading closes the file.
 */
#pragma once
// The status screen read back from the video buffer, and the request log in a folder of the
// test's own: a booted PC, the manual clock at 12:34:56, a peer at 10.1.2.3 on connection 2.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "pc/bios.h"
#include "pc/console.h"
#include "pc/dos_files.h"
#include "pc/machine.h"
#include "server/configuration.h"
#include "server/connection_state.h"
#include "server/request_log.h"
#include "server/request_state.h"
#include "server/server_state.h"
#include "server/status_screen.h"
#include "tests/support/host_files.h"
#include "tests/support/temp_folder.h"

namespace screen_tests {

namespace console = pc::console;

inline const std::string BAR(1, '\xB3');  // code 179
// Both rules are 29 bytes, so with the 22 title cells between them they fill the 80 columns.
inline const std::string TOP_RULE = std::string(1, '\xDA') + std::string(28, '\xC4');
inline const std::string TOP_RULE_END = std::string(28, '\xC4') + std::string(1, '\xBF');

// The high four bits are the background and the low four the text: 0x17 is 7 on 1.
constexpr uint8_t GREY_ON_BLACK = 0x07;
constexpr uint8_t BLACK_ON_GREY = 0x70;
constexpr uint8_t GREY_ON_BLUE = 0x17;
constexpr uint8_t WHITE_ON_BLUE = 0x1F;

// The row's code page 437 bytes, all 80 of them.
inline std::string row_bytes(int row) {
    std::string bytes;
    for (int column = 1; column <= console::COLUMNS; ++column) {
        bytes += static_cast<char>(console::char_at(column, row));
    }
    return bytes;
}

// Also cuts: text longer than the width loses its tail.
inline std::string padded(std::string text, size_t width = console::COLUMNS) {
    text.resize(width, ' ');
    return text;
}

// A failed ASSERT returns from this helper only, so one wrong row gives one failure and the test
// goes on.
inline void expect_attributes(int row, int first, int last, uint8_t attribute) {
    for (int column = first; column <= last; ++column) {
        ASSERT_EQ(console::attribute_at(column, row), attribute)
            << "row " << row << " column " << column;
    }
}

class StatusScreenTest : public ::testing::Test {
  protected:
    StatusScreenTest() : machine_(pc::BootOptions::for_tests()) {}

    void SetUp() override {
        reset_server_state();
        pc::manual_clock::set_time(12, 34, 56);
        connections.peer_address = driverapi::IpAddress::from_octets(10, 1, 2, 3);
        connections.current_connection = 2;
        connections.local_address_text = "10.0.0.5";
        connections.netmask_text = "255.0.0.0";
        connections.gateway_text = "10.0.0.1";
    }

    void TearDown() override { reset_server_state(); }

    // Shows one request line.
    void show_request(std::string host, std::string path, uint32_t size) {
        request.request_host = std::move(host);
        request.request_path = std::move(path);
        request.response_size = size;
        // Without this mark show_status repaints the fixed rows but counts and writes no request.
        request.line_pending = true;
        show_status();
    }

    std::string open_log() {
        log_directory_.emplace("status-screen-log");
        const std::string path = (*log_directory_ / "zarvo.log").string();
        request_log.log_file = pc::dos::open_file(path, pc::dos::OpenMode::Append);
        EXPECT_TRUE(request_log.log_file.has_value());
        settings.logfile = 1;
        return path;
    }

    // Needs open_log first, as the handle is dereferenced unchecked.
    std::string read_log(const std::string& path) {
        pc::dos::close_file(*request_log.log_file);
        request_log.log_file.reset();
        return testing_support::read_host_file(path);
    }

    pc::Machine machine_;
    std::optional<testing_support::TempFolder> log_directory_;
};

}  // namespace screen_tests
