#include "dyndns/credential_redaction.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "dyndns/base64.h"

namespace dyndns {

namespace {

// Base64's groups of three bytes: a part of the credential is encoded in one of three ways.
constexpr size_t BASE64_ALIGNMENTS = 3;
constexpr char PERCENT = '%';
constexpr char FORM_BLANK = '+';

// A character of a reading of the reply, and the bytes of the reply it was read from.
struct ReadCharacter {
    char c;
    size_t start;
    size_t end;
};
using Reading = std::vector<ReadCharacter>;

constexpr char BASE64_PADDING = '=';

bool is_base64_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return std::nullopt;
}

Reading as_sent(std::string_view reply) {
    Reading reading;
    reading.reserve(reply.size());
    for (size_t at = 0; at < reply.size(); ++at) {
        reading.push_back({reply[at], at, at + 1});
    }
    return reading;
}

// "%" and two hex digits as the byte they name, "+" as a blank, as a URL's query is read.
Reading percent_decoded(std::string_view reply) {
    Reading reading;
    reading.reserve(reply.size());
    for (size_t at = 0; at < reply.size();) {
        if (reply[at] == PERCENT && at + 2 < reply.size()) {
            const auto high = hex_value(reply[at + 1]);
            const auto low = hex_value(reply[at + 2]);
            if (high && low) {
                reading.push_back({static_cast<char>(*high * 16 + *low), at, at + 3});
                at += 3;
                continue;
            }
        }
        reading.push_back({reply[at] == FORM_BLANK ? ' ' : reply[at], at, at + 1});
        ++at;
    }
    return reading;
}

// Marks the reply's bytes under every run of the reading, of at least SHORTEST_REDACTED_RUN
// characters, that is also a run of form; a Base64 run is widened to its whole word and padding.
// The longest run ending at each character is found
// from the longest common endings of the character before (one row of the classic table).
void mark_runs(const Reading& reading, std::string_view form, bool base64,
               std::vector<bool>& masked) {
    if (form.size() < SHORTEST_REDACTED_RUN) {
        return;
    }
    std::vector<size_t> before(form.size() + 1, 0);
    std::vector<size_t> now(form.size() + 1, 0);
    for (size_t at = 0; at < reading.size(); ++at) {
        size_t longest = 0;
        for (size_t in_form = 0; in_form < form.size(); ++in_form) {
            now[in_form + 1] = reading[at].c == form[in_form] ? before[in_form] + 1 : 0;
            longest = std::max(longest, now[in_form + 1]);
        }
        std::swap(before, now);
        if (longest < SHORTEST_REDACTED_RUN) {
            continue;
        }
        size_t first = at + 1 - longest;
        size_t last = at + 1;
        if (base64) {
            while (first > 0 && is_base64_character(reading[first - 1].c)) {
                --first;
            }
            while (last < reading.size() && is_base64_character(reading[last].c)) {
                ++last;
            }
            while (last < reading.size() && reading[last].c == BASE64_PADDING) {
                ++last;
            }
        }
        std::fill(masked.begin() + static_cast<std::ptrdiff_t>(reading[first].start),
                  masked.begin() + static_cast<std::ptrdiff_t>(reading[last - 1].end), true);
    }
}

}  // namespace

std::string reply_without_credential(std::string_view reply, std::string_view userpw) {
    std::vector<bool> masked(reply.size(), false);
    for (const Reading& reading : {as_sent(reply), percent_decoded(reply)}) {
        mark_runs(reading, userpw, false, masked);
        for (size_t skipped = 0; skipped < BASE64_ALIGNMENTS && skipped < userpw.size();
             ++skipped) {
            mark_runs(reading, base64_encode(userpw.substr(skipped)), true, masked);
        }
    }
    std::string shown;
    shown.reserve(reply.size());
    for (size_t at = 0; at < reply.size(); ++at) {
        if (!masked[at]) {
            shown += reply[at];
        } else if (at == 0 || !masked[at - 1]) {
            shown += CREDENTIAL_REDACTED;
        }
    }
    return shown;
}

}  // namespace dyndns
