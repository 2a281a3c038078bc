#pragma once
// The first half of a request: log, drop, classify, host, path, virtual host, map, resolve.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pc/dos_files.h"

enum class RequestKind : uint16_t {
    Plain = 0,    // every other method, GET among them
    Head = 1,     // headers only
    Cgi = 2,      // runs a program before routing goes on
    Refused = 3,  // PUT, TRACE, DELETE, OPTIONS: 501 when the file exists
};

constexpr std::string_view DEFAULT_DOCUMENT = "INDEX.HTM";
constexpr std::string_view CGI_OUTPUT_PAGE = "CGI_BIN\\CGI_OUT.HTM";
constexpr std::string_view STATUS_OK = "HTTP/1.1 200 OK";
constexpr std::string_view STATUS_NOT_FOUND = "HTTP/1.1 404 NOT FOUND";
constexpr std::string_view STATUS_NOT_IMPLEMENTED = "HTTP/1.1 501 Not Implemented";

struct VirtualHost {
    std::string_view host_name;
    std::string_view directory;  // ends in "\"
};
extern const std::array<VirtualHost, 2> VIRTUAL_HOSTS;

extern int16_t keep_alive_requested;
extern RequestKind request_kind;
extern std::string request_host;
extern std::string request_path;
extern std::string vhost_directory;
extern uint32_t response_size;
// The file that answers, opened and checked by routing; the response reads its body from this
// open file alone and closes it.
extern pc::dos::File answering_file;

void handle_request();
// The path part of a request line: after the first blank and the character after it (normally
// "/"), up to the blank before the first "HTTP"; a query part stays in it.
std::string_view path_part(std::string_view request);
// Size of the plain file at a DOS path; 0 when there is none or it cannot be read.
uint32_t file_size(std::string_view path);
void reset_request_state();  // tests

// The number at the start of a text: leading blanks, an optional sign, digits, an optional point
// with digits and an optional exponent, up to the first character that cannot continue it.
// Text that does not begin with a number reads as 0.
double read_number(std::string_view text);

// The folder that serves the pages: rootdir, or the current directory when it is empty.
std::string web_root_directory();
// True when the DOS path holds no control byte and names something that, with every symbolic
// link followed, lies inside the web root.
bool lies_within_web_root(std::string_view dos_path);
// True when the DOS path names the server's own "zarvo.cfg", "zarvo2.cfg" or "zarvo.log".
bool is_server_file(std::string_view dos_path);
