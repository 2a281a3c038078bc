#include "server/cgi_gateway.h"

#include <array>
#include <optional>

#include "pc/command_interpreter.h"
#include "pc/dos_environment.h"
#include "pc/dos_files.h"
#include "pc/text_case.h"
#include "server/request_line.h"
#include "server/request_state.h"

namespace {

constexpr std::string_view INPUT_REDIRECTION = " <";
constexpr std::string_view OUTPUT_REDIRECTION = " >";
constexpr std::string_view QUERY_TEXT = "?";
constexpr std::string_view PARAMETER_TEXT = "&";
constexpr std::string_view HEADER_END = "\r\n\r\n";
// Without an empty line the data starts here (0-based: the fourth character).
constexpr size_t DATA_START_WITHOUT_EMPTY_LINE = 3;
constexpr std::string_view GET_METHOD = "GET";
constexpr std::string_view POST_METHOD = "POST";
constexpr std::string_view PARENT_MARK = "..";
constexpr char DOS_SEPARATOR = '\\';
constexpr char URL_SEPARATOR = '/';
// The names the command interpreter tries for a program, in its order.
constexpr std::array<std::string_view, 4> PROGRAM_EXTENSIONS = {"", ".COM", ".EXE", ".BAT"};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool allowed_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == DOS_SEPARATOR;
}

// A plain file of that name, matched without regard to case.
bool names_a_file(const std::string& dos_path) {
    pc::dos::DirectorySearch search;
    return search.find_first(dos_path, pc::dos::attribute::HIDDEN);
}

// Every request sets all three variables that are defined, so a program never sees an earlier
// request's value. Only a variable defined at start is set (see cgi_variable_passed), so the
// server never adds one; an empty value keeps it defined ("NAME="), so that the next request sets
// it again. A value that cannot be stored (no room, a NUL) leaves the variable undefined, for
// this request and later ones, rather than holding an earlier request's value.
void update_variable(std::string_view name, std::string_view value) {
    if (!cgi_variable_passed(name)) {
        return;
    }
    if (!pc::dos::set_environment(name, value, pc::dos::EmptyValue::StaysDefined)) {
        pc::dos::set_environment(name, "");
    }
}

// The request's data into the input file, without a line end; false when it is not all there.
bool write_input_file(std::string_view data) {
    pc::dos::File file(CGI_INPUT_FILE, pc::dos::OpenMode::Write);
    return file && file.write(data);
}

void empty_output_file() {
    pc::dos::File file(CGI_OUTPUT_FILE, pc::dos::OpenMode::Write);
}

struct CgiCall {
    std::string program_path;
    std::string_view data;
};

// The program path and the data: the query form when the path holds "?" and the request "&",
// else the body form. A "?" elsewhere in the request (a browser's own headers, a Referer) does
// not make a query.
CgiCall cut_request(std::string_view request) {
    const std::string_view path = path_part(request);
    CgiCall call;
    const size_t query = path.find(QUERY_TEXT);
    if (query != std::string_view::npos && contains(request, PARAMETER_TEXT)) {
        call.program_path = path.substr(0, query);
        call.data = path.substr(query + 1);
        update_variable(QUERY_STRING_VARIABLE, call.data);
        update_variable(REQUEST_METHOD_VARIABLE, GET_METHOD);
        return call;
    }
    call.program_path = path;
    const size_t header_end = request.find(HEADER_END);
    if (header_end != std::string_view::npos) {
        call.data = request.substr(header_end + HEADER_END.size());
    } else if (request.size() > DATA_START_WITHOUT_EMPTY_LINE) {
        call.data = request.substr(DATA_START_WITHOUT_EMPTY_LINE);
    }
    // A body-form request's own query is that of its path, if it has one.
    update_variable(QUERY_STRING_VARIABLE,
                    query == std::string_view::npos ? std::string_view() : path.substr(query + 1));
    update_variable(REQUEST_METHOD_VARIABLE, POST_METHOD);
    return call;
}

}  // namespace

bool cgi_variable_passed(std::string_view name) {
    return pc::dos::get_environment(name).has_value();
}

std::string cgi_command(std::string_view program_path) {
    std::string command(program_path);
    command.append(INPUT_REDIRECTION).append(CGI_INPUT_FILE);
    command.append(OUTPUT_REDIRECTION).append(CGI_OUTPUT_FILE);
    return command;
}

ProgramRefusal cgi_program_refusal(std::string_view program_path) {
    if (program_path.empty()) {
        return ProgramRefusal::Empty;
    }
    if (program_path.front() == DOS_SEPARATOR || contains(program_path, PARENT_MARK)) {
        return ProgramRefusal::Placement;
    }
    for (const char c : program_path) {
        if (!allowed_character(c)) {
            return ProgramRefusal::Characters;
        }
    }
    const size_t separator = program_path.find(DOS_SEPARATOR);
    if (separator == std::string_view::npos ||
        !pc::equal_ignoring_case(program_path.substr(0, separator), CGI_DIRECTORY)) {
        return ProgramRefusal::Placement;
    }
    if (cgi_command(program_path).size() > COMMAND_LIMIT) {
        return ProgramRefusal::TooLong;
    }
    for (const std::string_view extension : PROGRAM_EXTENSIONS) {
        if (names_a_file(std::string(program_path) + std::string(extension))) {
            return ProgramRefusal::None;
        }
    }
    return ProgramRefusal::Missing;
}

bool cgi_program_allowed(std::string_view program_path) {
    return cgi_program_refusal(program_path) == ProgramRefusal::None;
}

void run_cgi() {
    request.cgi_program_ran = false;
    CgiCall call = cut_request(request.request_text);
    for (char& c : call.program_path) {
        if (c == URL_SEPARATOR) {
            c = DOS_SEPARATOR;
        }
    }
    const bool input_written = write_input_file(call.data);
    update_variable(CONTENT_LENGTH_VARIABLE, std::to_string(call.data.size()));
    // A program never reads an earlier request's data: without its own input nothing runs.
    if (input_written && cgi_program_allowed(call.program_path)) {
        request.cgi_program_ran = pc::dos::run_command_line(cgi_command(call.program_path)) >= 0;
    }
    // The interpreter may have found nothing it could run after all (a file that is no program),
    // or ended a program at its time limit: a page cut off there is not served.
    if (!request.cgi_program_ran) {
        empty_output_file();
    }
}
