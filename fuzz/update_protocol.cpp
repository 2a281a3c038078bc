// The dynamic-DNS client's reading of the services' replies (address_in_check_reply,
// update_accepted, reply_without_credential). The input's first byte is the length of a
// credential taken from the bytes after it, the rest is the reply. An address taken from a check
// reply is four groups of one to three digits that stand right after the marker and before a
// "<"; a reply shown holds no run of four characters of the credential, plain, percent-encoded or
// in Base64 at any alignment, and a reply that holds none is shown as it came.

#include "dyndns/update_protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dyndns/base64.h"
#include "fuzz/fuzz_support.h"

namespace {

bool shares_a_character(std::string_view text, std::string_view with) {
    return text.find_first_of(with) != std::string_view::npos;
}

constexpr size_t RUN = 4;

int hex_digit(char c) {
    const std::string_view digits = "0123456789abcdef";
    const size_t at = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The text as a URL's query reads it: "%" and two hex digits as their byte, "+" as a blank.
std::string percent_decoded(std::string_view text) {
    std::string decoded;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 &&
            hex_digit(text[at + 2]) >= 0) {
            decoded += static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2]));
            at += 2;
        } else {
            decoded += text[at] == '+' ? ' ' : text[at];
        }
    }
    return decoded;
}

// The credential and its Base64 forms begun at each of its first three characters.
std::vector<std::string> secret_forms(std::string_view userpw) {
    std::vector<std::string> forms{std::string(userpw)};
    for (size_t skipped = 0; skipped < 3 && skipped < userpw.size(); ++skipped) {
        forms.push_back(dyndns::base64_encode(userpw.substr(skipped)));
    }
    return forms;
}

// Some run of RUN characters of a form stands in the text, as sent or percent-decoded.
bool holds_a_secret_run(std::string_view text, const std::vector<std::string>& forms) {
    const std::string decoded = percent_decoded(text);
    for (const std::string& form : forms) {
        for (size_t at = 0; at + RUN <= form.size(); ++at) {
            const std::string_view run = std::string_view(form).substr(at, RUN);
            if (text.find(run) != std::string_view::npos ||
                decoded.find(run) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// The shown text between the markers put in the credential's place.
std::vector<std::string_view> pieces_between_markers(std::string_view shown) {
    std::vector<std::string_view> pieces;
    for (size_t marker = shown.find(dyndns::CREDENTIAL_REDACTED);;
         marker = shown.find(dyndns::CREDENTIAL_REDACTED)) {
        pieces.push_back(shown.substr(0, marker));
        if (marker == std::string_view::npos) {
            return pieces;
        }
        shown.remove_prefix(marker + dyndns::CREDENTIAL_REDACTED.size());
    }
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
    // character: then neither form may be left (a credential shorter than a run is ordinary
    // text, but its Base64 form is not).
    const std::string encoded = dyndns::base64_encode(userpw);
    const std::string_view marker = dyndns::CREDENTIAL_REDACTED;
    if (!userpw.empty() && !shares_a_character(userpw, marker) &&
        !shares_a_character(encoded, marker)) {
        FUZZ_CHECK(userpw.size() < RUN || shown.find(userpw) == std::string::npos);
        FUZZ_CHECK(shown.find(encoded) == std::string::npos);
    }
    if (userpw.empty()) {
        FUZZ_CHECK(shown == reply);
    }
    const std::vector<std::string> forms = secret_forms(userpw);
    for (const std::string_view piece : pieces_between_markers(shown)) {
        FUZZ_CHECK(!holds_a_secret_run(piece, forms));
    }
    // Nothing is masked without a reason: a short credential leaves ordinary text alone.
    if (!holds_a_secret_run(reply, forms)) {
        FUZZ_CHECK(shown == reply);
    }
    return 0;
}
