#pragma once
// The dynamic-DNS entries of "zarvo.cfg" and the rewrite of the file with the address
// registered last. The rewrite goes through "zarvo2.cfg", written in full and committed to disk,
// which then takes the place of "zarvo.cfg" in one step: the settings are never lost, and a
// failed write leaves "zarvo.cfg" as it was.

#include <optional>
#include <string>
#include <string_view>

namespace dyndns {

constexpr std::string_view NEW_CONFIG_FILE_NAME = "zarvo2.cfg";
constexpr std::string_view DYNIP_KEY = "dynip";
constexpr std::string_view REWRITE_FAILED_MESSAGE = "Could not rewrite zarvo.cfg";

// Each empty when the file holds no entry of its key.
struct DynamicDnsEntries {
    std::optional<std::string> mydomain;
    std::optional<std::string> userpw;
    std::optional<std::string> dynip;
};

// The values of the mydomain, userpw and dynip entries as the configuration reader takes them:
// the first of the three keys found anywhere in an entry decides, the value is everything after
// its first "=", not trimmed; comments are skipped, and the last entry of a key wins.
DynamicDnsEntries read_dynamic_dns_entries(std::string_view data);

// The configuration text with every entry on a line of its own, each dynip entry (and each
// comment that mentions dynip) replaced by "dynip=" and the address. An entry that would read
// differently without its quotes (one holding a comma or a line end, or beginning with a blank)
// is written quoted; one that cannot be quoted since it holds a quote (it was read without
// quotes, a line feed or tab standing before it) and begins with a blank or a quote is written
// after a tab, which the reader drops. So every other setting reads as before.
std::string rewritten_configuration(std::string_view data, std::string_view registered_address);

// Rewrites "zarvo.cfg" in the current directory with the address. The new file holds the update
// credential: it is created new (an earlier "zarvo2.cfg" is removed first, and one that cannot be
// removed fails the rewrite), its owner's alone while it is written, and takes the access rights
// of the old one just before it replaces it. False when the file could not be read or the new
// one not written and put in its place: "zarvo.cfg" is then untouched and "zarvo2.cfg" gone.
bool rewrite_configuration_file(std::string_view registered_address);

}  // namespace dyndns
