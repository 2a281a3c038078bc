// The dynamic-DNS client's reading of the services' replies (address_in_check_reply,
// update_accepted, reply_without_credential). The input's first byte is the length of a
// credential taken from the bytes after it, the rest is the reply. An address taken from a check
// reply is four groups of one to three digits that stand right after the marker and before a
// "<"; a reply shown never holds the credential in either of its forms.

#include "dyndns/update_protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dyndns/base64.h"
#include "fuzz/fuzz_support.h"

namespace {

bool shares_a_character(std::string_view text, std::string_view with) {
    return text.find_first_of(with) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t credential_length = std::min<size_t>(data[0], size - 1);
    const std::string_view userpw = fuzz_support::as_text(data + 1, credential_length);
    const std::string_view reply =
        fuzz_support::as_text(data + 1 + credential_length, size - 1 - credential_length);

    if (const auto address = dyndns::address_in_check_reply(reply)) {
        FUZZ_CHECK(address->size() >= 7 && address->size() <= 15);
        FUZZ_CHECK(std::count(address->begin(), address->end(), '.') == 3);
        FUZZ_CHECK(address->find_first_not_of("0123456789.") == std::string::npos);
        FUZZ_CHECK(address->front() != '.' && address->back() != '.' &&
                   address->find("..") == std::string::npos);
        const size_t marker = reply.find(dyndns::ADDRESS_MARKER);
        FUZZ_CHECK(marker != std::string_view::npos);
        const size_t start = marker + dyndns::ADDRESS_MARKER.size();
        FUZZ_CHECK(reply.substr(start, address->size()) == *address);
        FUZZ_CHECK(reply.size() > start + address->size() && reply[start + address->size()] == '<');
    }

    const bool accepted = dyndns::update_accepted(reply);
    FUZZ_CHECK(accepted == (reply.find("good") != std::string_view::npos ||
                            reply.find("nochg") != std::string_view::npos));

    const std::string shown = dyndns::reply_without_credential(reply, userpw);
    // The marker put in the credential's place cannot help to spell it when the two share no
    // character: then neither form may be left.
    const std::string encoded = dyndns::base64_encode(userpw);
    const std::string_view marker = dyndns::CREDENTIAL_REDACTED;
    if (!userpw.empty() && !shares_a_character(userpw, marker) &&
        !shares_a_character(encoded, marker)) {
        FUZZ_CHECK(shown.find(userpw) == std::string::npos);
        FUZZ_CHECK(shown.find(encoded) == std::string::npos);
    }
    if (userpw.empty()) {
        FUZZ_CHECK(shown == reply);
    }
    return 0;
}
