#pragma once
// A booted test PC with the stand-in driver found, the server's state reset, and a fresh temporary
// folder as the current directory (and so the web root when rootdir is empty). Requests are
// answered on listening connection 1.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driverapi/driver_interface.h"
#include "netclient/driver_discovery.h"
#include "netclient/tcp_sessions.h"
#include "pc/bios.h"
#include "pc/console.h"
#include "pc/dos_files.h"
#include "pc/machine.h"
#include "server/configuration.h"
#include "server/connection_state.h"
#include "server/connections.h"
#include "server/request_log.h"
#include "server/request_routing.h"
#include "server/request_state.h"
#include "server/responses.h"
#include "server/server_state.h"
#include "server/status_screen.h"
#include "tests/support/standin_driver.h"
#include "tests/support/temp_folder.h"

namespace routing_tests {

namespace fs = std::filesystem;
using driverapi::function::TCP_CLOSE;
using driverapi::function::TCP_LISTEN;
using driverapi::function::TCP_SEND;

constexpr int16_t TEST_CONNECTION = 1;

// What one handle_request call did on the wire.
struct Exchange {
    bool answered = false;  // a header block went out
    std::string header;
    std::string status_line;
    std::string body;
    std::vector<size_t> send_sizes;  // every tcpsend after the header, in order
    bool closed = false;             // closed and listened on again
};

class ServerFixture : public ::testing::Test {
  protected:
    ServerFixture() : ServerFixture(pc::BootOptions::for_tests()) {}

    explicit ServerFixture(pc::BootOptions options) : folder_("routing") {
        fs::create_directories(site());
        previous_directory_ = fs::current_path();
        fs::current_path(site());
        options.drives['C'] = folder_.string();
        machine_.emplace(options);
        driver_ = std::make_unique<testing_support::StandinDriver>();
        reset_server_state();
        reset_session_slots();
        EXPECT_EQ(find_driver(), 0);
        uint16_t port = HTTP_PORT;
        EXPECT_EQ(tcplisten(TEST_CONNECTION, port, LISTEN_WAIT_LIMIT_S), 0);
        connections.current_connection = TEST_CONNECTION;
        driver_->clear_calls();
    }

    ~ServerFixture() override {
        reset_server_state();
        release_timer_hook();
        reset_driver_discovery();
        driver_.reset();
        machine_.reset();
        fs::current_path(previous_directory_);
    }

    // The folder that C: maps to; the current directory is its "site" folder.
    const fs::path& drive_folder() const { return folder_.path(); }
    fs::path site() const { return folder_ / "site"; }

    static void write_file(const fs::path& path, std::string_view content) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }

    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // handle_request on one request text, as the loop hands it over.
    Exchange request(std::string_view text) {
        driver_->clear_calls();
        ::request.request_text = std::string(text);
        handle_request();
        return exchange();
    }

    // What the calls since the last clear did.
    Exchange exchange() const {
        Exchange result;
        const auto sends = driver_->calls_of(TCP_SEND);
        if (!sends.empty()) {
            result.answered = true;
            result.header = sends.front().buffer_in;
            result.status_line = result.header.substr(0, result.header.find("\r\n"));
            for (size_t i = 1; i < sends.size(); ++i) {
                result.body += sends[i].buffer_in;
                result.send_sizes.push_back(sends[i].buffer_in.size());
            }
        }
        result.closed =
            !driver_->calls_of(TCP_CLOSE).empty() && !driver_->calls_of(TCP_LISTEN).empty();
        return result;
    }

    testing_support::StandinDriver& driver() { return *driver_; }

    // The screen text, every row joined.
    static std::string screen_text() {
        std::string text;
        for (int row = 1; row <= pc::console::ROWS; ++row) {
            text += pc::console::row_text(row) + "\n";
        }
        return text;
    }

  private:
    testing_support::TempFolder folder_;
    fs::path previous_directory_;
    std::optional<pc::Machine> machine_;
    std::unique_ptr<testing_support::StandinDriver> driver_;
};

}  // namespace routing_tests
