#pragma once
// The two HTTP/1.0 exchanges of the dynamic-DNS client: the public-address check and the update
// request with Basic authentication. Here are their texts: the requests, the reading of the
// replies, and what of a reply may be shown.

#include <optional>
#include <string>
#include <string_view>

namespace dyndns {

// Precedes the address in the check service's reply.
constexpr std::string_view ADDRESS_MARKER = "ddress: ";
constexpr std::string_view UPDATE_SUCCESS_WORDS[] = {"good", "nochg"};
constexpr std::string_view USER_AGENT = "Zarvo 1.0";
// What a shown reply has in place of the credential.
constexpr std::string_view CREDENTIAL_REDACTED = "[redacted]";

// "GET http://<check host>/ HTTP/1.0" and an empty line: no header lines.
std::string check_request(std::string_view check_host);

// The address after the marker up to the next "<", when it is four groups of one to three
// digits joined by single dots; empty when there is no marker, no "<" after it, or anything
// else between them.
std::optional<std::string> address_in_check_reply(std::string_view reply);

// The update of host name mydomain to public_address at the update service, authenticated by
// the Base64 form of the user:password text userpw. The values go in as they stand.
std::string update_request(std::string_view mydomain, std::string_view public_address,
                           std::string_view update_host, std::string_view userpw);

// The update service took the address (or had it already).
bool update_accepted(std::string_view reply);

// A reply as it may be shown: a service that echoes the request would put the credential on the
// screen, so both its forms (as written in "zarvo.cfg" and in Base64) are taken out.
std::string reply_without_credential(std::string_view reply, std::string_view userpw);

}  // namespace dyndns
