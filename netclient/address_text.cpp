#include "netclient/address_text.h"

#include "driverapi/driver_interface.h"

using driverapi::IpAddress;

std::string_view tcp_error_name(uint16_t code) {
    // Any 16-bit value is one of the enum's type; to_string names those outside the set unknown.
    return driverapi::to_string(static_cast<driverapi::ErrorCode>(code));
}

std::string ip_to_text(IpAddress address) {
    return driverapi::to_string(address);
}

IpAddress text_to_ip(std::string_view text) {
    // Callers take a bad text for 0.0.0.0, as the system always has.
    return IpAddress::parse(text).value_or(IpAddress{});
}
