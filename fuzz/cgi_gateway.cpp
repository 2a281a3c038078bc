// The CGI gateway's program-path check (cgi_program_allowed) and its cut of a request into a
// program path and data (run_cgi), on a working directory whose cgi_bin holds files that are no
// programs, so that nothing ever runs. A path that passes names one of those files, is made of
// the allowed characters only, and gives a command that the interpreter takes apart into that
// program alone with the two exchange files as its streams. The data handed over is a piece of
// the request, and CONTENT_LENGTH tells its length.

#include "server/cgi_gateway.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pc/command_interpreter.h"
#include "pc/dos_environment.h"
#include "pc/text_case.h"
#include "server/request_state.h"
#include "server/server_state.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PLACEHOLDER = "-";
const std::vector<std::string_view> CGI_FILES = {"FORM.BAT", "TEST.EXE", "plain", "sub/X.COM",
                                                 "sub/deeper/Y.bat"};

fuzz_support::FuzzMachine& machine() {
    static fuzz_support::FuzzMachine machine(
        "fuzz-cgi", {"QUERY_STRING=-", "REQUEST_METHOD=-", "CONTENT_LENGTH=-"});
    static const bool made = [] {
        for (const std::string_view name : CGI_FILES) {
            testing_support::write_host_file(machine.site() / "cgi_bin" / name, "no program");
        }
        testing_support::write_host_file(machine.site() / "OUT.BAT", "outside cgi_bin");
        fs::create_directories(machine.site() / "cgi_bin" / "EMPTYDIR");
        return true;
    }();
    (void)made;
    return machine;
}

bool allowed_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '\\';
}

// The host file a DOS path names below the site folder, each part matched without regard to
// case ("." and empty parts stay where they are); empty when there is none.
std::optional<fs::path> host_file(std::string_view dos_path) {
    fs::path at = machine().site();
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(dos_path.find('\\', start), dos_path.size());
        const std::string_view part = dos_path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            std::optional<fs::path> found;
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(at, error)) {
                if (pc::equal_ignoring_case(entry.path().filename().string(), part)) {
                    found = entry.path();
                    if (entry.path().filename().string() == part) {
                        break;
                    }
                }
            }
            if (!found) {
                return std::nullopt;
            }
            at = *found;
        }
        if (end == dos_path.size()) {
            break;
        }
        start = end + 1;
    }
    return fs::is_regular_file(at) ? std::optional<fs::path>(at) : std::nullopt;
}

bool names_a_cgi_file(std::string_view program_path) {
    const fs::path cgi_folder = fs::canonical(machine().site() / "cgi_bin");
    for (const std::string_view extension : {"", ".COM", ".EXE", ".BAT"}) {
        const auto file = host_file(std::string(program_path) + std::string(extension));
        if (file) {
            const std::string canonical = fs::canonical(*file).string();
            if (canonical.starts_with(cgi_folder.string() + "/")) {
                return true;
            }
        }
    }
    return false;
}

void check_allowed_path(std::string_view program_path) {
    FUZZ_CHECK(std::all_of(program_path.begin(), program_path.end(), allowed_character));
    FUZZ_CHECK(program_path.find("..") == std::string_view::npos);
    const size_t separator = program_path.find('\\');
    FUZZ_CHECK(separator != std::string_view::npos &&
               pc::equal_ignoring_case(program_path.substr(0, separator), CGI_DIRECTORY));
    const std::string command = cgi_command(program_path);
    FUZZ_CHECK(command.size() <= COMMAND_LIMIT);
    const auto parsed = pc::dos::parse_command_line(command);
    FUZZ_CHECK(parsed && parsed->words.size() == 1 && parsed->words[0] == program_path);
    FUZZ_CHECK(parsed->input == std::string(CGI_INPUT_FILE));
    FUZZ_CHECK(parsed->output == std::string(CGI_OUTPUT_FILE) && !parsed->append_output);
    FUZZ_CHECK(names_a_cgi_file(program_path));
}

void check_cut(std::string_view request) {
    const fs::path input_file = machine().site() / "cgi_bin" / "cgi_in.dat";
    std::error_code ignored;
    fs::remove(input_file, ignored);
    for (const std::string_view variable :
         {QUERY_STRING_VARIABLE, REQUEST_METHOD_VARIABLE, CONTENT_LENGTH_VARIABLE}) {
        pc::dos::set_environment(variable, PLACEHOLDER);
    }
    ::request.request_text = std::string(request);
    run_cgi();
    FUZZ_CHECK(!::request.cgi_program_ran);  // nothing in cgi_bin can run

    const auto query = pc::dos::get_environment(QUERY_STRING_VARIABLE);
    const auto method = pc::dos::get_environment(REQUEST_METHOD_VARIABLE);
    const auto length = pc::dos::get_environment(CONTENT_LENGTH_VARIABLE);
    // Each variable holds this request's own value, or none, never the one before it: the
    // query is empty or the text after a "?" of this request.
    FUZZ_CHECK(!query || query->empty() || request.find("?" + *query) != std::string_view::npos);
    FUZZ_CHECK(!method || *method == "GET" || *method == "POST");
    if (fs::exists(input_file)) {
        const std::string data = testing_support::read_host_file(input_file);
        FUZZ_CHECK(request.find(data) != std::string_view::npos);
        FUZZ_CHECK(!length || *length == std::to_string(data.size()));
    } else {
        FUZZ_CHECK(length == std::string(PLACEHOLDER));
    }
    reset_server_state();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    machine();
    const std::string_view text = fuzz_support::as_text(data, size);
    if (cgi_program_allowed(text)) {
        check_allowed_path(text);
    }
    check_cut(text.substr(0, RECEIVE_SIZE));
    return 0;
}
