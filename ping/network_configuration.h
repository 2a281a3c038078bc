#pragma once
// ping's settings: the host and the options of the command line, environment variables, and
// the built-in information block that holds them until the driver is located.
//
// A setting is looked up as a command-line option first ("-name=value" or "-name", the name in
// any case), then as the environment variable of its name in upper case.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "driverapi/far_pointer.h"

namespace ping {

// What a look-up gives for a setting given nowhere. An empty text is a present setting with an
// empty value.
constexpr std::string_view ABSENT_SETTING = "\xFF";
// The flags the switch "d" stores in the information block: bits 0, 3, 4 and 7.
constexpr uint16_t SWITCH_D_FLAGS = 0x0099;
// The longest environment variable name looked for.
constexpr size_t ENVIRONMENT_NAME_MAX = 31;

// The program's command-line parameters, as DOS hands them to it.
void set_command_line(std::span<const std::string> parameters);

// Writes the built-in block's contents at `block` (288 bytes) and makes it the current block.
void install_builtin_driver_info(driverapi::FarPtr block);

// The n-th parameter (from 1) that does not begin with "-"; empty when there are fewer.
std::string plain_parameter(int n);
// The value of the first option whose name equals the key, or ABSENT_SETTING.
std::string option_value(std::string_view key);
// The option, else the environment variable (an empty one counts as missing), else
// ABSENT_SETTING.
std::string setting_value(std::string_view key);
bool setting_present(std::string_view key);

// Stores every network setting that is present in the current information block, the later key
// winning where two feed one field. Returns the "ip" (or "myip") text in lower case, empty
// when neither is present.
std::string load_settings();
// The switch "d" (with any value or none) and then load_settings, into the current block.
std::string apply_settings();

}  // namespace ping
