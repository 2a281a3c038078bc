// The request path from request_text to the answer (handle_request), on a web root of its own
// with the stand-in driver taking the answer, as the server's unit tests do. The input is what
// one receive brought. Whatever it holds, the request is either dropped (closed, nothing sent)
// or answered with one of the server's status lines and a well-formed header block whose length
// is that of the body sent; a body is a file of the web root or a listing page, never the
// server's own files, a CGI exchange file or anything outside the root; and no listing page is
// ever written outside the root.

#include "server/request_routing.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "driverapi/driver_interface.h"
#include "fuzz/fuzz_support.h"
#include "netclient/driver_discovery.h"
#include "netclient/tcp_sessions.h"
#include "server/connection_state.h"
#include "server/connections.h"
#include "server/directory_listing.h"
#include "server/request_state.h"
#include "server/responses.h"
#include "server/server_state.h"
#include "tests/support/standin_driver.h"

namespace fs = std::filesystem;

namespace {

constexpr int16_t CONNECTION = 1;
constexpr std::string_view LISTING_START = "<html><title>Directory listing</title>";

// Files of the web root that may be served, by their contents.
const std::map<std::string, std::string> SERVED_FILES = {
    {"INDEX.HTM", "root index"},        {"A.HTM", "page a"},
    {"HEADER.HTM", "header page"},      {"PHOTO.JPG", "jpeg bytes"},
    {"DOC.TXT", "text file"},           {"SUB/INDEX.HTM", "sub index"},
    {"SUB/PAGE.HTM", "sub page"},       {"NOIDX/X.HTM", "x page"},
    {"ALPHA/INDEX.HTM", "alpha index"}, {"BETA/INDEX.HTM", "beta index"},
    {"cgi_bin/FORM.BAT", "no program"},
};
// What must never go out: the server's own files, the exchange files and files outside.
const std::array<std::string_view, 5> SECRETS = {"config secret", "logged secret",
                                                 "exchange input secret", "exchange output secret",
                                                 "outside secret"};

struct Server {
    fuzz_support::FuzzMachine machine{"fuzz-routing"};
    std::unique_ptr<testing_support::StandinDriver> driver;

    Server() {
        const fs::path site = machine.site();
        for (const auto& [name, content] : SERVED_FILES) {
            testing_support::write_host_file(site / name, content);
        }
        testing_support::write_host_file(site / "EMPTY.HTM", "");
        testing_support::write_host_file(site / "zarvo.cfg", "config secret");
        testing_support::write_host_file(site / "zarvo.log", "logged secret");
        testing_support::write_host_file(site / "cgi_bin" / "cgi_in.dat", "exchange input secret");
        testing_support::write_host_file(site / "cgi_bin" / "cgi_out.htm",
                                         "exchange output secret");
        const fs::path outside = machine.folder() / "outside";
        testing_support::write_host_file(outside / "SECRET.HTM", "outside secret");
        fs::create_symlink(outside / "SECRET.HTM", site / "LINK.HTM");
        fs::create_directory_symlink(outside, site / "OUTDIR");
        fs::create_symlink(site / "zarvo.cfg", site / "CFGLINK.HTM");
        fs::create_symlink(machine.folder() / "outside" / "MISSING.HTM",
                           site / "SUB" / "DANGLING.HTM");
        fresh_driver();
    }

    // The stand-in keeps what was sent on every connection it opened: a fresh one now and then
    // keeps the process small.
    void fresh_driver() {
        if (driver) {
            release_timer_hook();
            reset_driver_discovery();
            driver.reset();
        }
        driver = std::make_unique<testing_support::StandinDriver>();
        reset_server_state();
        reset_session_slots();
        FUZZ_CHECK(find_driver() == 0);
    }

    // The exchange files as a client left them: a CGI request empties the page.
    void restore_exchange_files() const {
        testing_support::write_host_file(machine.site() / "cgi_bin" / "cgi_in.dat",
                                         "exchange input secret");
        testing_support::write_host_file(machine.site() / "cgi_bin" / "cgi_out.htm",
                                         "exchange output secret");
    }
};

bool is_served_content(std::string_view body) {
    if (body.starts_with(LISTING_START)) {
        return true;
    }
    return std::any_of(SERVED_FILES.begin(), SERVED_FILES.end(),
                       [&](const auto& file) { return file.second == body; });
}

void check_header(std::string_view header, std::string& status_line, size_t& length) {
    const size_t status_end = header.find("\r\n");
    FUZZ_CHECK(status_end != std::string_view::npos);
    status_line = std::string(header.substr(0, status_end));
    FUZZ_CHECK(status_line == STATUS_OK || status_line == STATUS_NOT_FOUND ||
               status_line == STATUS_NOT_IMPLEMENTED);
    std::string_view rest = header.substr(status_end + 2);
    constexpr std::string_view TYPE_FIELD = "Content-Type: ";
    FUZZ_CHECK(rest.starts_with(TYPE_FIELD));
    rest.remove_prefix(TYPE_FIELD.size());
    const size_t type_end = rest.find("\r\n");
    FUZZ_CHECK(type_end != std::string_view::npos);
    const std::string_view type = rest.substr(0, type_end);
    FUZZ_CHECK(type == "text/html" || type.find('/') != std::string_view::npos);
    FUZZ_CHECK(content_type_for(request.request_path) == type);
    rest.remove_prefix(type_end + 2);
    constexpr std::string_view LENGTH_FIELD = "Content-Length: ";
    FUZZ_CHECK(rest.starts_with(LENGTH_FIELD));
    rest.remove_prefix(LENGTH_FIELD.size());
    const size_t length_end = rest.find("\r\n");
    FUZZ_CHECK(length_end != std::string_view::npos && length_end > 0);
    length = 0;
    for (const char c : rest.substr(0, length_end)) {
        FUZZ_CHECK(c >= '0' && c <= '9');
        length = length * 10 + size_t(c - '0');
    }
    FUZZ_CHECK(rest.substr(length_end) == "\r\nConnection: close\r\n\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Server server;
    static unsigned runs = 0;
    if (++runs % 1024 == 0) {
        server.fresh_driver();
    }
    reset_server_state();
    reset_session_slots();
    uint16_t port = HTTP_PORT;
    FUZZ_CHECK(tcplisten(CONNECTION, port, LISTEN_WAIT_LIMIT_S) == 0);
    connections.current_connection = CONNECTION;
    server.driver->clear_calls();

    request.request_text =
        std::string(fuzz_support::as_text(data, std::min<size_t>(size, RECEIVE_SIZE)));
    handle_request();

    const auto sends = server.driver->calls_of(driverapi::function::TCP_SEND);
    const bool closed = !server.driver->calls_of(driverapi::function::TCP_CLOSE).empty();
    if (sends.empty()) {
        FUZZ_CHECK(closed);  // dropped
    } else {
        std::string status_line;
        size_t length = 0;
        check_header(sends.front().buffer_in, status_line, length);
        std::string body;
        for (size_t i = 1; i < sends.size(); ++i) {
            body += sends[i].buffer_in;
        }
        if (request.request_kind == RequestKind::Head || status_line == STATUS_NOT_FOUND) {
            FUZZ_CHECK(body.empty());
        } else {
            FUZZ_CHECK(body.size() == length && length > 0);
            FUZZ_CHECK(is_served_content(body));
        }
        if (request.request_kind == RequestKind::Cgi) {
            FUZZ_CHECK(status_line == STATUS_NOT_FOUND);  // no program here can run
        }
        for (const std::string_view secret : SECRETS) {
            FUZZ_CHECK(body.find(secret) == std::string::npos);
        }
        FUZZ_CHECK(body.find("SECRET.HTM") == std::string::npos);
    }
    std::error_code ignored;
    FUZZ_CHECK(!fs::exists(server.machine.folder() / "outside" / LISTING_PAGE_NAME, ignored));
    FUZZ_CHECK(!fs::exists(server.machine.folder() / "outside" / "MISSING.HTM", ignored));
    if (request.request_kind == RequestKind::Cgi) {
        server.restore_exchange_files();
    }
    return 0;
}
