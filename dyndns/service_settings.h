#pragma once
// Where the dynamic-DNS client goes: the public-address check service, the update service, the
// service's domain for messages, and the address assumed when "zarvo.cfg" holds none. Built-in
// values for a public dyndns2-style service; the environment variables ZARVO_CHECK_HOST,
// ZARVO_UPDATE_HOST, ZARVO_SERVICE_DOMAIN and ZARVO_DEFAULT_DYNIP replace them at start-up.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dyndns {

constexpr std::string_view BUILT_IN_CHECK_HOST = "checkip.dyndns.org";
constexpr std::string_view BUILT_IN_UPDATE_HOST = "members.dyndns.org";
constexpr std::string_view BUILT_IN_SERVICE_DOMAIN = "dyndns.org";
// No public address is this, so a first run with no stored address always sends the update.
constexpr std::string_view BUILT_IN_DEFAULT_DYNIP = "0.0.0.0";

constexpr std::string_view CHECK_HOST_VARIABLE = "ZARVO_CHECK_HOST";
constexpr std::string_view UPDATE_HOST_VARIABLE = "ZARVO_UPDATE_HOST";
constexpr std::string_view SERVICE_DOMAIN_VARIABLE = "ZARVO_SERVICE_DOMAIN";
constexpr std::string_view DEFAULT_DYNIP_VARIABLE = "ZARVO_DEFAULT_DYNIP";

extern std::string check_host;
extern std::string update_host;
extern std::string service_domain;
extern std::string default_dynip;

// Looks a host environment variable up (nothing when unset).
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The variables' values checked before the PC boots: the message naming the first variable whose
// value cannot be taken (the two services and the service domain must be host names, the default
// address a dotted quad), or nothing when every one can.
std::optional<std::string> check_service_settings(const VariableLookup& lookup);

// The built-in values, each replaced by its environment variable when that is set.
void read_service_settings();
void reset_service_settings();  // back to the built-in values (tests)

}  // namespace dyndns
