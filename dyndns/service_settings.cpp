/*
 * Holds the four addresses the dynamic-DNS client works with as globals that begin as the built-in
 * values. check_service_settings runs a table of rules over a caller-supplied lookup and changes
 * nothing, while read_service_settings overwrites the globals from the DOS environment without
 * checking them. The check therefore has to come first, on the same values, for a malformed
 * variable to be turned away.
 */
#include "dyndns/service_settings.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "driverapi/ip_address.h"
#include "pc/dos_environment.h"
#include "pc/machine.h"

namespace dyndns {

std::string check_host{BUILT_IN_CHECK_HOST};
std::string update_host{BUILT_IN_UPDATE_HOST};
std::string service_domain{BUILT_IN_SERVICE_DOMAIN};
std::string default_dynip{BUILT_IN_DEFAULT_DYNIP};

namespace {

constexpr size_t HOST_NAME_MAX_LENGTH = 253;
constexpr size_t LABEL_MAX_LENGTH = 63;

// Labels of letters, digits, "-" and "_" joined by dots, a final dot allowed.
bool is_host_name(std::string_view name) {
    // The final dot goes before anything is counted, so "example.org." passes as "example.org"
    // does, while "." alone becomes empty and fails.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > HOST_NAME_MAX_LENGTH) {
        return false;
    }
    size_t label_length = 0;
    // Taken as unsigned char because std::isalnum is undefined for the negative values a plain
    // char can hold.
    for (unsigned char c : name) {
        if (c == '.') {
            if (label_length == 0) {
                return false;
            }
            label_length = 0;
        } else if (std::isalnum(c) || c == '-' || c == '_') {
            if (++label_length > LABEL_MAX_LENGTH) {
                return false;
            }
        } else {
            return false;
        }
    }
    // Zero here means that a dot is still last after one was stripped, as in "a..".
    return label_length > 0;
}

// A dotted quad as the server writes one: no leading zeros, every group 0 to 255.
bool is_written_dotted_quad(std::string_view text) {
    const auto address = driverapi::IpAddress::parse(text);
    return address && driverapi::to_string(*address) == text;
}

struct VariableRule {
    std::string_view variable;
    bool (*valid)(std::string_view);
    std::string_view expected;
};

const std::array<VariableRule, 4> VARIABLE_RULES = {{
    {CHECK_HOST_VARIABLE, is_host_name, "a host name"},
    {UPDATE_HOST_VARIABLE, is_host_name, "a host name"},
    {SERVICE_DOMAIN_VARIABLE, is_host_name, "a domain name"},
    {DEFAULT_DYNIP_VARIABLE, is_written_dotted_quad, "a dotted-quad address"},
}};

// Assigns in both cases, so a value from an earlier read does not outlive its variable.
void take(std::string& setting, std::string_view built_in, std::string_view variable) {
    setting = pc::dos::get_environment(variable).value_or(std::string(built_in));
}

}  // namespace

std::optional<std::string> check_service_settings(const VariableLookup& lookup) {
    for (const VariableRule& rule : VARIABLE_RULES) {
        auto value = lookup(rule.variable);
        // An unset variable passes, but one set to empty text is reported, since neither rule
        // accepts it.
        if (value && !rule.valid(*value)) {
            return std::string(rule.variable) + " must be " + std::string(rule.expected) +
                   ", not " + pc::quoted_setting_value(*value);
        }
    }
    return std::nullopt;
}

void read_service_settings() {
    take(check_host, BUILT_IN_CHECK_HOST, CHECK_HOST_VARIABLE);
    take(update_host, BUILT_IN_UPDATE_HOST, UPDATE_HOST_VARIABLE);
    take(service_domain, BUILT_IN_SERVICE_DOMAIN, SERVICE_DOMAIN_VARIABLE);
    take(default_dynip, BUILT_IN_DEFAULT_DYNIP, DEFAULT_DYNIP_VARIABLE);
}

void reset_service_settings() {
    check_host = BUILT_IN_CHECK_HOST;
    update_host = BUILT_IN_UPDATE_HOST;
    service_domain = BUILT_IN_SERVICE_DOMAIN;
    default_dynip = BUILT_IN_DEFAULT_DYNIP;
}

}  // namespace dyndns
