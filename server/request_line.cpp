#include "server/request_line.h"

#include <cstddef>

namespace {

constexpr std::string_view PROTOCOL_MARK = "HTTP";
constexpr std::string_view HOST_MARK = "Host:";
constexpr std::string_view CARRIAGE_RETURN = "\r";
constexpr size_t NOT_FOUND = std::string_view::npos;

// Text between two 1-based positions, both included; empty when the span is empty or the start
// lies beyond the text.
std::string_view text_between(std::string_view text, size_t first, size_t last) {
    if (first == 0 || last < first || first > text.size()) {
        return {};
    }
    return text.substr(first - 1, last - first + 1);
}

// 1-based position of the first occurrence at or after a 1-based start; 0 when there is none.
size_t position_of(std::string_view text, std::string_view part, size_t start = 1) {
    const size_t found = text.find(part, start - 1);
    return found == NOT_FOUND ? 0 : found + 1;
}

}  // namespace

std::string_view path_part(std::string_view request) {
    const size_t blank = position_of(request, " ");
    const size_t protocol = position_of(request, PROTOCOL_MARK);
    if (protocol < 2) {
        return {};
    }
    return text_between(request, blank + 2, protocol - 2);
}

std::string_view host_part(std::string_view request) {
    const size_t host = position_of(request, HOST_MARK);
    const size_t line_end = position_of(request, CARRIAGE_RETURN, host + 1);
    if (line_end == 0) {
        return {};
    }
    // The character right after "Host:" is skipped, whatever it is.
    return text_between(request, host + HOST_MARK.size() + 1, line_end - 1);
}
