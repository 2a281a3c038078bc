#pragma once
// Parsing the driver's NETKERN* settings and the host files its defaults come from.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "netkern/resident_driver.h"

namespace netkern {

// Looks a host environment variable up (empty when unset).
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Every NETKERN* setting from the lookup, with the defaults for those not given.
Settings parse_settings(const EnvironmentLookup& lookup, const HostDefaults& defaults);

// The name server and domain list of a resolv.conf text.
struct ResolverDefaults {
    IpAddress name_server;
    std::vector<std::string> domains;
};
ResolverDefaults parse_resolv_conf(std::string_view text);

// The gateway of the default route in a /proc/net/route text (0.0.0.0 when none).
IpAddress parse_default_route(std::string_view text);

// Refuses (std::runtime_error naming NETKERN_LISTEN) an address the host cannot listen on: one
// that is not among its own, so that the user learns it at start and not from a failed listen.
void check_listen_address(IpAddress address);

// The host addresses a listener on `address` is reached at: the address itself, or for 0.0.0.0
// every IPv4 address of the host's interfaces that are up, loopback first.
std::vector<IpAddress> listen_addresses(IpAddress address);

// The longest domain list the information block holds, names joined by blanks.
std::string domain_list_text(const std::vector<std::string>& domains);

}  // namespace netkern
