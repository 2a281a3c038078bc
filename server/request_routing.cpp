#include "server/request_routing.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "pc/dos_files.h"
#include "pc/text_case.h"
#include "server/cgi_gateway.h"
#include "server/configuration.h"
#include "server/directory_listing.h"
#include "server/request_line.h"
#include "server/request_log.h"
#include "server/request_state.h"
#include "server/responses.h"
#include "server/web_root.h"

namespace {

constexpr std::string_view PROTOCOL_MARK = "HTTP";
constexpr std::string_view PARENT_MARK = "..";
constexpr std::string_view KEEP_ALIVE_MARK = "Keep-Alive";
constexpr std::string_view HEAD_MARK = "HEAD";
constexpr std::string_view PUT_MARK = "PUT";
constexpr std::string_view TRACE_MARK = "TRACE";
constexpr size_t REFUSED_MARK_SPAN = 5;  // PUT and TRACE count within the first characters
constexpr std::string_view DELETE_METHOD = "DELETE";
constexpr std::string_view OPTIONS_METHOD = "OPTIONS";
constexpr std::string_view POST_MARK = "POST";
constexpr std::string_view PAGE_MARK = ".HTM";
constexpr std::string_view CURRENT_DIRECTORY = ".";
constexpr char DOS_SEPARATOR = '\\';
constexpr char URL_SEPARATOR = '/';
constexpr char QUERY_MARK = '?';
constexpr std::string_view QUERY_TEXT = "?";
constexpr std::string_view PARAMETER_TEXT = "&";
constexpr std::string_view DRIVE_TEXT = ":";
constexpr char BLANK = ' ';

// The last client's data and page: only a CGI request is answered from the page.
constexpr std::array<std::string_view, 2> CGI_EXCHANGE_FILES = {CGI_INPUT_FILE, CGI_OUTPUT_FILE};

constexpr size_t NOT_FOUND = std::string_view::npos;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != NOT_FOUND;
}

bool begins_at_the_host_root(std::string_view path) {
    return !path.empty() && (path.front() == URL_SEPARATOR || path.front() == DOS_SEPARATOR);
}

std::string select_vhost_directory(std::string_view host) {
    if (read_number(host) != 0) {
        return {};
    }
    for (const VirtualHost& vhost : VIRTUAL_HOSTS) {
        if (contains(host, vhost.host_name)) {
            return std::string(vhost.directory);
        }
    }
    return {};
}

std::string mapped_path(std::string_view path, std::string_view vhost_directory) {
    std::string mapped(
        pc::trim_blanks(settings.rootdir + std::string(vhost_directory) + std::string(path)));
    for (char& c : mapped) {
        if (c == URL_SEPARATOR) {
            c = DOS_SEPARATOR;
        }
    }
    return mapped;
}

// The file at path, opened for reading. A file outside the folder that serves, or one of the
// excluded files, is not opened: both are checked on what the path names before the file is
// opened, so the file opened is the one checked.
pc::dos::File open_file_within(std::string_view path, std::string_view serving_folder,
                               const std::vector<pc::dos::FileIdentity>& excluded) {
    if (holds_control_byte(path)) {
        return {};
    }
    const std::string dos_path = path.empty() ? std::string(CURRENT_DIRECTORY) : std::string(path);
    return pc::dos::File::open_within(dos_path, serving_folder, excluded);
}

// The file at path when it answers; not open, with size 0, when it is missing or empty.
AnsweringFile answer_with(std::string path, pc::dos::File file) {
    const uint32_t size = file.size().value_or(0);
    if (size == 0) {
        return {std::move(path), {}, 0};
    }
    return {std::move(path), std::move(file), size};
}

// The page a CGI program wrote for this request, from the CGI directory of the working
// directory whatever the web root and the virtual host: 404 when it is empty or nothing ran.
AnsweringFile resolve_cgi_page(std::string path) {
    if (!request.cgi_program_ran) {
        return {std::move(path), {}, 0};
    }
    pc::dos::File page = open_file_within(path, CGI_DIRECTORY, server_file_identities());
    return answer_with(std::move(path), std::move(page));
}

AnsweringFile resolve(std::string path) {
    pc::dos::File file = open_page_file(path);
    AnsweringFile found = answer_with(std::move(path), std::move(file));
    if (found.size != 0) {
        return found;
    }
    if (const std::optional<std::string> listed = listing_request_path(found.path)) {
        // The page that answers is the one just written, never another under its name.
        return write_directory_listing(*listed);
    }
    return found;
}

std::string_view answer_status(const AnsweringFile& answer) {
    if (answer.size == 0) {
        return STATUS_NOT_FOUND;
    }
    return request.request_kind == RequestKind::Refused ? STATUS_NOT_IMPLEMENTED : STATUS_OK;
}

}  // namespace

DropReason drop_reason(std::string_view request) {
    if (!contains(request, PROTOCOL_MARK)) {
        return DropReason::NoProtocol;
    }
    if (contains(request, PARENT_MARK)) {
        return DropReason::ParentMark;
    }
    std::string_view path = path_part(request);
    path = path.substr(0, path.find(QUERY_MARK));
    // The mapping trims leading blanks, so " /etc" would name the host's root all the same.
    if (begins_at_the_host_root(path) || begins_at_the_host_root(pc::trim_blanks(path))) {
        return DropReason::HostRoot;
    }
    return contains(path, DRIVE_TEXT) ? DropReason::Drive : DropReason::None;
}

RequestClass classify(std::string_view request) {
    if (contains(request, HEAD_MARK)) {
        return {RequestKind::Head, HEAD_MARK};
    }
    const std::string_view opening = request.substr(0, REFUSED_MARK_SPAN);
    for (const std::string_view mark : {PUT_MARK, TRACE_MARK}) {
        if (contains(opening, mark)) {
            return {RequestKind::Refused, mark};
        }
    }
    for (const std::string_view method : {DELETE_METHOD, OPTIONS_METHOD}) {
        if (request.starts_with(method)) {
            return {RequestKind::Refused, method};
        }
    }
    if (contains(request, POST_MARK)) {
        return {RequestKind::Cgi, POST_MARK};
    }
    // A query is the path's: browsers send "?" in headers of their own ("?0", "?1") and
    // a Referer carries the query of the page before, so a "?" there names no program.
    if (contains(path_part(request), QUERY_TEXT) && contains(request, PARAMETER_TEXT)) {
        return {RequestKind::Cgi, QUERY_TEXT};
    }
    return {RequestKind::Plain, {}};
}

RequestRoute route_request(std::string_view request) {
    RequestRoute route;
    route.drop = drop_reason(request);
    if (route.drop != DropReason::None) {
        return route;
    }
    route.keep_alive = contains(request, KEEP_ALIVE_MARK);
    route.request_class = classify(request);
    route.host = std::string(host_part(request));
    route.vhost_directory = select_vhost_directory(route.host);
    if (route.request_class.kind == RequestKind::Cgi) {
        // The page the program wrote lies in the working directory, not under the web root.
        route.path = CGI_OUTPUT_PAGE;
        return route;
    }
    const std::string_view path = path_part(request);
    route.path = mapped_path(path.empty() ? DEFAULT_DOCUMENT : path, route.vhost_directory);
    return route;
}

pc::dos::File open_page_file(std::string_view path) {
    if (holds_control_byte(path)) {
        return {};
    }
    // One look at the current folder serves both the unserved files' kept identities and the
    // web root's kept look-up.
    const pc::dos::CurrentFolderLook current = pc::dos::look_at_current_folder();
    const std::string dos_path = path.empty() ? std::string(CURRENT_DIRECTORY) : std::string(path);
    return pc::dos::File::open_within(dos_path, web_root_directory(),
                                      server_file_identities(CGI_EXCHANGE_FILES, current), current);
}

std::vector<pc::dos::FileIdentity> unserved_files() {
    return server_file_identities(CGI_EXCHANGE_FILES);
}

std::optional<std::string> listing_request_path(std::string_view path) {
    std::string listed(path);
    // Taken as a directory; a path that already ends in "\" keeps a single one.
    if (!contains(pc::upper_case(listed), PAGE_MARK) && !listed.ends_with(DOS_SEPARATOR)) {
        listed += DOS_SEPARATOR;
    }
    if (contains(pc::upper_case(listed), DEFAULT_DOCUMENT) || listed.ends_with(DOS_SEPARATOR)) {
        return listed;
    }
    return std::nullopt;
}

void handle_request() {
    if (settings.logfile == 1) {
        log_request();
    }
    const RequestRoute route = route_request(request.request_text);
    if (route.drop != DropReason::None) {
        close_and_relisten();
        return;
    }
    if (route.keep_alive) {
        request.keep_alive_requested = 1;
    }
    request.request_kind = route.request_class.kind;
    if (request.request_kind == RequestKind::Cgi) {
        run_cgi();
    }
    request.request_host = route.host;
    request.vhost_directory = route.vhost_directory;
    AnsweringFile answer = request.request_kind == RequestKind::Cgi ? resolve_cgi_page(route.path)
                                                                    : resolve(route.path);
    request.request_path = answer.path;
    request.response_size = answer.size;
    request.line_pending = true;
    send_response(answer_status(answer), std::move(answer.file));
}

double read_number(std::string_view text) {
    size_t i = 0;
    const auto is_digit = [&](size_t at) {
        return at < text.size() && text[at] >= '0' && text[at] <= '9';
    };
    while (i < text.size() && text[i] == BLANK) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (!is_digit(i)) {
        return 0;
    }
    const size_t number_start = i;
    bool nonzero_digit = false;
    const auto take_digits = [&] {
        while (is_digit(i)) {
            nonzero_digit = nonzero_digit || text[i] != '0';
            ++i;
        }
    };
    take_digits();
    if (i < text.size() && text[i] == '.' && is_digit(i + 1)) {
        ++i;
        take_digits();
    }
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t exponent = i + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) {
            negative_exponent = text[exponent] == '-';
            ++exponent;
        }
        if (is_digit(exponent)) {
            i = exponent;
            while (is_digit(i)) {
                ++i;
            }
        }
    }
    // The sign is applied here, since from_chars takes no "+".
    const std::string_view number = text.substr(number_start, i - number_start);
    double value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        value = nonzero_digit && !negative_exponent ? std::numeric_limits<double>::infinity() : 0;
    }
    return negative ? -value : value;
}
