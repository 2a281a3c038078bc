// ping's command line and settings (set_command_line, plain_parameter, option_value,
// apply_settings) and the host text after them (resolve_host_port), run as ping's start does,
// with the stand-in driver as the driver and its name server never answering. The input holds
// the parameters, one a line, then after a NUL byte environment variables, NAME=value one a line.
// Whatever they say, the segment size and window in the information block stay within their
// limits, the switch sets its flags, and a dotted host gives its address without a look-up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driverapi/driver_interface.h"
#include "fuzz/fuzz_support.h"
#include "pc/dos_environment.h"
#include "pc/memory.h"
#include "ping/driver_access.h"
#include "ping/name_resolution.h"
#include "ping/network_configuration.h"
#include "ping/ping_program.h"
#include "tests/support/standin_driver.h"

using driverapi::IpAddress;
using driverapi::Registers;
namespace layout = driverapi::driver_info;

namespace {

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

struct Ping {
    fuzz_support::FuzzMachine machine{"fuzz-ping-settings"};
    std::optional<testing_support::StandinDriver> driver;

    Ping() {
        driver.emplace();
        driver->script(driverapi::function::UDP_RECEIVE,
                       {.ax = 0, .dl = driverapi::dl_code(driverapi::ErrorCode::Timeout)});
    }
};

void check_block() {
    // The block's own values stand unless a setting gives one.
    if (ping::setting_present("mss")) {
        const uint16_t mss = ping::info_word(layout::MSS);
        FUZZ_CHECK(mss >= 16 && mss <= 1024);
    }
    if (ping::setting_present("rwin")) {
        const uint16_t rwin = ping::info_word(layout::RWIN);
        FUZZ_CHECK(rwin >= 16 && rwin <= 4096);
    }
    if (ping::setting_present("d")) {
        FUZZ_CHECK(ping::info_word(layout::FLAGS) == ping::SWITCH_D_FLAGS);
    }
    FUZZ_CHECK(ping::info_domain_list().size() <= layout::DOMAIN_LIST_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Ping ping_machine;
    const std::string_view text = fuzz_support::as_text(data, size);
    const size_t split = std::min(text.find('\0'), text.size());
    const std::vector<std::string> parameters = lines_of(text.substr(0, split));
    std::vector<std::string> names;
    for (const std::string& line : lines_of(text.substr(std::min(split + 1, text.size())))) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos && equals > 0) {
            const std::string name = line.substr(0, equals);
            if (pc::dos::set_environment(name, line.substr(equals + 1))) {
                names.push_back(name);
            }
        }
    }

    ping::reset_ping_state();
    ping_machine.driver->clear_calls();
    ping::set_command_line(parameters);
    const std::string host = ping::plain_parameter(1).substr(0, 255);
    FUZZ_CHECK(!host.starts_with('-'));
    pc::MemoryBlock builtin_info(layout::SIZE);
    ping::install_builtin_driver_info(builtin_info.address());
    ping::apply_settings();
    check_block();
    FUZZ_CHECK(ping::locate_driver());
    ping::apply_settings();
    check_block();

    IpAddress destination;
    ping::Port port;
    ping::resolve_host_port(host, destination, port);
    if (!host.empty() && host[0] >= '0' && host[0] <= '9') {
        FUZZ_CHECK(destination == ping::text_to_address(host));
        FUZZ_CHECK(ping_machine.driver->calls_of(driverapi::function::UDP_SEND).empty());
    }

    for (const std::string& name : names) {
        pc::dos::set_environment(name, "");
    }
    ping::reset_ping_state();
    return 0;
}
