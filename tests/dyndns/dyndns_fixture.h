#pragma once
// The dynamic-DNS client's tests: a PC on the manual clock in a folder of the test's own, the
// stand-in driver found, and behind it a name server and the check and update web servers as
// the test sets them up. Every look at a TCP connection moves the clock on by 50 ms.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driverapi/driver_interface.h"
#include "dyndns/service_settings.h"
#include "dyndns/update_cycle.h"
#include "netclient/address_text.h"
#include "netclient/driver_discovery.h"
#include "netclient/tcp_sessions.h"
#include "pc/bios.h"
#include "pc/console.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "server/connection_state.h"
#include "server/server_state.h"
#include "tests/server/zarvo_state.h"
#include "tests/support/dns_reply.h"
#include "tests/support/fake_name_server.h"
#include "tests/support/host_files.h"
#include "tests/support/standin_driver.h"
#include "tests/support/temp_folder.h"

namespace dyndns_tests {

namespace fs = std::filesystem;
namespace function = driverapi::function;
using driverapi::IpAddress;
using driverapi::Registers;

constexpr uint8_t OPENING = static_cast<uint8_t>(driverapi::TcpState::Opening);
constexpr uint8_t ESTABLISHED = static_cast<uint8_t>(driverapi::TcpState::Established);
constexpr uint8_t ENDED = static_cast<uint8_t>(driverapi::TcpState::Ended);

const IpAddress NAME_SERVER = IpAddress::from_octets(10, 0, 0, 53);
const IpAddress CHECK_SERVER = IpAddress::from_octets(10, 0, 0, 2);
const IpAddress UPDATE_SERVER = IpAddress::from_octets(10, 0, 0, 3);
constexpr uint32_t LOOK_MS = 50;

// How a web server behind the stand-in behaves.
enum class Peer {
    Answers,         // connects, takes the request, has the reply waiting
    NeverConnects,   // the connection stays opening
    NeverAnswers,    // connects and takes the request, sends nothing
    EndsBeforeData,  // takes the request and closes without a reply
};

struct WebServer {
    Peer behaviour = Peer::Answers;
    std::string reply{};
    std::vector<std::string> requests{};
    std::vector<Registers> opens{};  // the registers of each open to it
};

class DynDnsTest : public ::testing::Test {
  protected:
    DynDnsTest() : previous_directory_(fs::current_path()) {
        fs::current_path(folder_.path());
        reset_all();
        pc::manual_clock::set_time(12, 0, 0);
        driver_.emplace();
        driver_->set_info_address(driverapi::driver_info::NAME_SERVER, NAME_SERVER);
        EXPECT_EQ(find_driver(), 0);
        driver_->clear_calls();
        connections.name_server_text = ip_to_text(NAME_SERVER);
        dyndns::check_host = "checkip.test";
        dyndns::update_host = "members.test";
        dyndns::service_domain = "service.test";
        names_ = {{"checkip.test", CHECK_SERVER}, {"members.test", UPDATE_SERVER}};
        script_driver();
        pc::console::set_line_sink([this](std::string_view line) { lines_.emplace_back(line); });
    }

    ~DynDnsTest() override {
        pc::console::set_line_sink({});
        reset_all();
        driver_.reset();
        fs::current_path(previous_directory_);
    }

    static void reset_all() {
        testing_support::reset_zarvo_state();
        dyndns::reset_update_cycle();
        dyndns::reset_service_settings();
    }

    void write(const fs::path& name, std::string_view text) {
        testing_support::write_host_file(folder_ / name, text);
    }
    std::string read(const fs::path& name) {
        return testing_support::read_host_file(folder_ / name);
    }

    // The text of the bottom row from column 30, where results are shown, without its blanks
    // at the end.
    static std::string status_message() {
        std::string text = pc::console::row_text(25).substr(29, 50);
        return text.erase(text.find_last_not_of(' ') + 1);
    }

    size_t calls_of(uint16_t ax) const { return driver_->calls_of(ax).size(); }
    std::vector<uint16_t> handles_closed(uint16_t ax) const {
        std::vector<uint16_t> handles;
        for (const auto& call : driver_->calls_of(ax)) {
            handles.push_back(call.in.bx);
        }
        return handles;
    }

    std::map<std::string, IpAddress> names_;
    std::vector<std::string> queried_names_;
    std::map<uint32_t, WebServer> servers_{{CHECK_SERVER.value(), {}}, {UPDATE_SERVER.value(), {}}};
    WebServer& check_server() { return servers_[CHECK_SERVER.value()]; }
    WebServer& update_server() { return servers_[UPDATE_SERVER.value()]; }
    uint8_t open_error_ = 0;
    std::vector<std::string> lines_;
    std::optional<testing_support::StandinDriver> driver_;

  private:
    void script_driver() {
        name_server_.emplace(*driver_, [this](const std::string& query) {
            queried_names_.push_back(testing_support::dns::question_name(query));
            const auto found = names_.find(queried_names_.back());
            return std::vector<std::string>{testing_support::dns::a_reply(
                query, found == names_.end() ? std::vector<IpAddress>{}
                                             : std::vector<IpAddress>{found->second})};
        });
        // The web servers behind the stand-in's TCP peers, told apart by their addresses.
        auto& tcp = driver_->tcp();
        tcp.number_handles_from(100);
        tcp.on_open = [this](const Registers& open, testing_support::FakeTcpSession& session) {
            WebServer& server = servers_[session.peer.value()];
            server.opens.push_back(open);
            if (open_error_ == 0 && server.behaviour == Peer::NeverConnects) {
                session.state = OPENING;
            }
            return open_error_;
        };
        tcp.on_send = [this](testing_support::FakeTcpSession& session, std::string_view data) {
            WebServer& server = servers_[session.peer.value()];
            server.requests.emplace_back(data);
            if (server.behaviour == Peer::Answers) {
                session.waiting = server.reply;
            } else if (server.behaviour == Peer::EndsBeforeData) {
                session.state = ENDED;
            }
        };
        driver_->on_call(function::TCP_STATUS, [this](Registers& regs) {
            pc::manual_clock::advance_ms(LOOK_MS);
            driver_->default_answer(regs);
        });
    }

    testing_support::TempFolder folder_{"dyndns"};
    fs::path previous_directory_;
    pc::Machine machine_{pc::BootOptions::for_tests()};
    std::optional<testing_support::FakeNameServer> name_server_;
};

}  // namespace dyndns_tests
