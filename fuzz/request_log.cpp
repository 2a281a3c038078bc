// The request log's redaction and escaping (log_safe_request, log_request, log_screen_line). The
// input's first byte cuts the rest into two texts received one after the other on one connection;
// they are logged as cut there, and cut again after the blanks that follow (a receive ending in
// blanks, which the log leaves out). Whatever the cut, the log never holds a control byte but tab,
// CR and LF, and never a byte of a credential header's value or of a line folded into one. Which
// bytes those are is worked out here on the whole request, with the header lines as a server reads
// them; they are marked by a byte that the input cannot hold, so that any of them left in the log
// shows.

#include "server/request_log.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pc/text_case.h"
#include "server/connection_state.h"
#include "server/request_state.h"
#include "server/server_state.h"

namespace {

// Marks a credential's byte; replaced in the input wherever it stands.
constexpr char SECRET = '#';
constexpr char STAND_IN = '%';

bool is_credential_header(std::string_view name) {
    for (const std::string_view credential : {"Authorization", "Proxy-Authorization", "Cookie"}) {
        if (pc::equal_ignoring_case(name, credential)) {
            return true;
        }
    }
    return false;
}

// The request with every byte of a credential value, and of a line folded into one, turned into
// SECRET. Lines end at CR LF, CR or LF; a line that begins with a blank or tab after a
// credential header's line is folded into its value.
std::string with_credentials_marked(std::string text) {
    bool in_credential = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view line = std::string_view(text).substr(at, end - at);
        size_t secret_from = end;
        if (line.empty()) {
            in_credential = false;
        } else if (in_credential && (line.front() == ' ' || line.front() == '\t')) {
            secret_from = at + 1;  // the blank that folds it stays, or it would fold no more
        } else {
            const size_t colon = line.find(':');
            in_credential =
                colon != std::string_view::npos && is_credential_header(line.substr(0, colon));
            if (in_credential) {
                secret_from = at + colon + 1;
            }
        }
        for (size_t i = secret_from; i < end; ++i) {
            text[i] = SECRET;
        }
        at = end;
        if (at < text.size() && text[at] == '\r') {
            ++at;
        }
        if (at < text.size() && text[at] == '\n') {
            ++at;
        }
    }
    return text;
}

void check_no_control_bytes(std::string_view logged, bool line_ends_kept) {
    for (const char c : logged) {
        const auto byte = static_cast<unsigned char>(c);
        const bool line_end = byte == '\r' || byte == '\n';
        FUZZ_CHECK(byte != 0x7F);
        FUZZ_CHECK(byte >= 0x20 || byte == '\t' || (line_ends_kept && line_end));
    }
}

// The log file's text after the two texts were logged, through log_request, as two receives on
// one kept connection.
std::string logged_as_two_receives(std::string_view first, std::string_view second) {
    request_log.log_file = pc::dos::open_file(LOG_FILE_NAME, pc::dos::OpenMode::Write);
    connections.current_connection = 1;
    for (const std::string_view text : {first, second}) {
        request.request_text = std::string(text);
        log_request();
    }
    reset_server_state();
    return testing_support::read_host_file(LOG_FILE_NAME);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    std::string request(fuzz_support::as_text(data + 1, size - 1));
    for (char& c : request) {
        if (c == SECRET) {
            c = STAND_IN;
        }
    }
    const std::string marked = with_credentials_marked(request);
    const size_t cut = std::min<size_t>(data[0] * request.size() / 255, request.size());

    // Two statements: the second text must be logged after the first, with what it left.
    LogCarry carry;
    std::string logged = log_safe_request(std::string_view(marked).substr(0, cut), carry);
    logged += log_safe_request(std::string_view(marked).substr(cut), carry);
    check_no_control_bytes(logged, true);
    FUZZ_CHECK(logged.find(SECRET) == std::string::npos);

    const std::string whole = log_safe_request(marked);
    check_no_control_bytes(whole, true);
    FUZZ_CHECK(whole.find(SECRET) == std::string::npos);

    static fuzz_support::FuzzMachine machine("fuzz-request-log");
    size_t after_blanks = cut;
    while (after_blanks < marked.size() && marked[after_blanks] == ' ') {
        ++after_blanks;
    }
    for (const size_t at : {cut, after_blanks}) {
        const std::string file = logged_as_two_receives(std::string_view(marked).substr(0, at),
                                                        std::string_view(marked).substr(at));
        check_no_control_bytes(file, true);
        FUZZ_CHECK(file.find(SECRET) == std::string::npos);
    }

    // A screen line goes into the log with every control byte escaped, line ends too.
    request_log.log_file = pc::dos::open_file(LOG_FILE_NAME, pc::dos::OpenMode::Write);
    log_screen_line(request);
    reset_server_state();
    const std::string screen_line = testing_support::read_host_file(LOG_FILE_NAME);
    FUZZ_CHECK(screen_line.ends_with("\r\n"));
    check_no_control_bytes(std::string_view(screen_line).substr(0, screen_line.size() - 2), false);
    return 0;
}
