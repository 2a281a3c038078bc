#pragma once
// Base64 of RFC 4648 (its standard alphabet, "=" padding, no line breaks), for the credential of
// the update request's Basic authentication.

#include <string>
#include <string_view>

namespace dyndns {

std::string base64_encode(std::string_view text);

}  // namespace dyndns
