#pragma once
// Error names and dotted-quad address text.

#include <cstdint>
#include <string>
#include <string_view>

#include "driverapi/ip_address.h"

// The name of a code as the driver or this layer returns it: driverapi::to_string.
std::string_view tcp_error_name(uint16_t code);
std::string ip_to_text(driverapi::IpAddress address);
// 0 when the text is not a valid dotted quad.
driverapi::IpAddress text_to_ip(std::string_view text);
