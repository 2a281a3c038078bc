/*
 * Turns command-line parameters and environment variables into fields of the current information
 * block. Each look-up goes through setting_value, which asks option_value first and falls back to
 * the environment; the store functions then convert the text and write it at a field's offset. The
 * parameters must be kept with set_command_line and a block made current before apply_settings
 * runs. Settings found nowhere leave their field as it was.
 */
#include "ping/network_configuration.h"

#include <array>
#include <vector>

#include "driverapi/driver_interface.h"
#include "pc/dos_environment.h"
#include "pc/memory.h"
#include "pc/text_case.h"
#include "ping/driver_access.h"
#include "ping/name_resolution.h"
#include "ping/ping_program.h"
#include "ping/text_helpers.h"

namespace ping {

namespace {

namespace layout = driverapi::driver_info;

// The built-in block's words kept for the driver, which ping does not use.
constexpr std::array<uint16_t, layout::RESERVED_WORD_COUNT> BUILTIN_RESERVED_WORDS{1068, 1048, 60};
constexpr uint16_t BUILTIN_MSS = 512;
constexpr uint16_t BUILTIN_RWIN = 4096;

struct NumberLimits {
    int32_t low, high;
};
constexpr NumberLimits MSS_LIMITS{16, 1024};
constexpr NumberLimits RWIN_LIMITS{16, 4096};

void store_address(std::string_view key, size_t offset) {
    // A present value that does not begin with a digit, even an empty one, still overwrites the
    // field, with 0.0.0.0.
    if (const std::string value = setting_value(key); value != ABSENT_SETTING) {
        set_info_address(offset, text_to_address(value));
    }
}

void store_number(std::string_view key, size_t offset, NumberLimits limits) {
    if (const std::string value = setting_value(key); value != ABSENT_SETTING) {
        // Clamping before the cast keeps the number from wrapping in 16 bits: for "mss", 9000
        // stores 1024, and text that is no number reads as 0 and stores 16.
        const int32_t number = clamp(text_to_integer(value), limits.low, limits.high);
        set_info_word(offset, static_cast<uint16_t>(number));
    }
}

}  // namespace

void set_command_line(std::span<const std::string> parameters) {
    state.command_line.assign(parameters.begin(), parameters.end());
}

void install_builtin_driver_info(driverapi::FarPtr block) {
    auto bytes = pc::bytes_at(block, layout::SIZE);
    std::fill(bytes.begin(), bytes.end(), std::byte{0});
    // The block must be current before the writes below, which name only an offset.
    state.current_driver_info = block;
    for (size_t n = 0; n < BUILTIN_RESERVED_WORDS.size(); ++n) {
        set_info_word(layout::reserved_word(n), BUILTIN_RESERVED_WORDS[n]);
    }
    set_info_word(layout::MSS, BUILTIN_MSS);
    set_info_word(layout::RWIN, BUILTIN_RWIN);
}

std::string plain_parameter(int n) {
    for (const std::string& parameter : state.command_line) {
        // The count drops only for parameters without "-", so "-d host" gives "host" for n = 1.
        if (!parameter.starts_with('-') && --n == 0) {
            return parameter;
        }
    }
    return {};
}

std::string option_value(std::string_view key) {
    const std::string wanted = pc::lower_case(key);
    for (std::string_view parameter : state.command_line) {
        if (parameter.starts_with('-')) {
            parameter.remove_prefix(1);
        }
        std::string_view name = parameter;
        std::string_view value;
        // Only the first "=" splits, so "-domain=a=b" has the value "a=b"; without one the value
        // stays empty, which still counts as present.
        if (const size_t equals = parameter.find('='); equals != std::string_view::npos) {
            name = parameter.substr(0, equals);
            value = parameter.substr(equals + 1);
        }
        if (pc::lower_case(name) == wanted) {
            return std::string(value);
        }
    }
    return std::string(ABSENT_SETTING);
}

std::string setting_value(std::string_view key) {
    std::string value = option_value(key);
    if (value == ABSENT_SETTING) {
        // Reached only when no option matched: "-dns=" with nothing after it keeps the variable
        // DNS from being read.
        const auto variable =
            pc::dos::get_environment(pc::upper_case(key.substr(0, ENVIRONMENT_NAME_MAX)));
        value = variable && !variable->empty() ? *variable : std::string(ABSENT_SETTING);
    }
    return value;
}

bool setting_present(std::string_view key) {
    return setting_value(key) != ABSENT_SETTING;
}

std::string load_settings() {
    std::string ip;
    for (std::string_view key : {"ip", "myip"}) {
        // No early exit: "myip" comes second and replaces "ip" when both are given.
        if (const std::string value = setting_value(key); value != ABSENT_SETTING) {
            ip = pc::lower_case(value);
        }
    }
    store_address("netmask", layout::NETMASK);
    store_address("gateway", layout::GATEWAY);
    // Order decides here: a later call for the same offset overwrites the earlier one.
    store_address("mygateway", layout::GATEWAY);
    store_address("dns", layout::NAME_SERVER);
    store_address("dns-host", layout::NAME_SERVER);
    store_address("time", layout::TIME_SERVER);
    store_address("time-host", layout::TIME_SERVER);
    store_number("mss", layout::MSS, MSS_LIMITS);
    store_number("rwin", layout::RWIN, RWIN_LIMITS);
    if (const std::string value = setting_value("domain"); value != ABSENT_SETTING) {
        set_info_domain_list(value);
    }
    return ip;
}

std::string apply_settings() {
    if (setting_present("d")) {
        set_info_word(layout::FLAGS, SWITCH_D_FLAGS);
    }
    return load_settings();
}

}  // namespace ping
