#pragma once
// The credential taken out of what a service sent before it is shown: a service may echo the
// update request, quote the user and password, or send them percent-encoded or in Base64, whole
// or cut by the receive.

#include <cstddef>
#include <string>
#include <string_view>

namespace dyndns {

// What a shown reply has in place of each part of the credential.
constexpr std::string_view CREDENTIAL_REDACTED = "[redacted]";
// Runs shorter than this are ordinary text: a short credential would otherwise mask every ":"
// or every "a" of the reply.
constexpr size_t SHORTEST_REDACTED_RUN = 4;

// The reply with every run of at least SHORTEST_REDACTED_RUN characters that is also a run of
// userpw (so of its password too), or of userpw's Base64 form begun at any of its first three
// characters (the three ways a part of it may be aligned to Base64's groups of three), replaced
// by CREDENTIAL_REDACTED; the reply's percent escapes ("%3A", also "+" for a blank) count as
// the characters they stand for. A Base64 run is widened to the whole Base64 word around it,
// so the last characters of a cut encoding go with it.
std::string reply_without_credential(std::string_view reply, std::string_view userpw);

}  // namespace dyndns
