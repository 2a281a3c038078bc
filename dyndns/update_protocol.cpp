#include "dyndns/update_protocol.h"

#include "dyndns/base64.h"

namespace dyndns {

namespace {

constexpr std::string_view LINE_END = "\r\n";
constexpr char ADDRESS_END = '<';
constexpr int DOTTED_QUAD_GROUPS = 4;
constexpr size_t MAX_GROUP_DIGITS = 3;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Four groups of one to three digits, joined by single dots, nothing else.
bool is_dotted_quad(std::string_view text) {
    int groups = 0;
    size_t digits = 0;
    for (const char c : text) {
        if (is_digit(c)) {
            if (++digits > MAX_GROUP_DIGITS) {
                return false;
            }
        } else if (c == '.' && digits > 0 && groups < DOTTED_QUAD_GROUPS - 1) {
            ++groups;
            digits = 0;
        } else {
            return false;
        }
    }
    return groups == DOTTED_QUAD_GROUPS - 1 && digits > 0;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) {
        return;
    }
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

std::string check_request(std::string_view check_host) {
    std::string request = "GET http://";
    request += check_host;
    request += "/ HTTP/1.0";
    request += LINE_END;
    request += LINE_END;
    return request;
}

std::optional<std::string> address_in_check_reply(std::string_view reply) {
    const size_t marker = reply.find(ADDRESS_MARKER);
    if (marker == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t start = marker + ADDRESS_MARKER.size();
    const size_t end = reply.find(ADDRESS_END, start);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view address = reply.substr(start, end - start);
    if (!is_dotted_quad(address)) {
        return std::nullopt;
    }
    return std::string(address);
}

std::string update_request(std::string_view mydomain, std::string_view public_address,
                           std::string_view update_host, std::string_view userpw) {
    std::string request = "GET /nic/update?system=dyndns&hostname=";
    request += mydomain;
    request += "&myip=";
    request += public_address;
    request += "&wildcard=ON&mx=NOCHG&backmx=NOCHG&offline=NO HTTP/1.0";
    request += LINE_END;
    request += "Host: ";
    request += update_host;
    request += LINE_END;
    request += "Authorization: Basic ";
    request += base64_encode(userpw);
    request += LINE_END;
    request += "User-Agent: ";
    request += USER_AGENT;
    request += LINE_END;
    request += LINE_END;
    return request;
}

bool update_accepted(std::string_view reply) {
    for (const std::string_view word : UPDATE_SUCCESS_WORDS) {
        if (reply.find(word) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::string reply_without_credential(std::string_view reply, std::string_view userpw) {
    std::string shown(reply);
    // The Base64 form first: it is the longer one.
    replace_all(shown, base64_encode(userpw), CREDENTIAL_REDACTED);
    replace_all(shown, userpw, CREDENTIAL_REDACTED);
    return shown;
}

}  // namespace dyndns
