#pragma once
// The first half of a request: log, drop, classify, host, path, virtual host, map, resolve.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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

void handle_request();
// Size of the plain file at a DOS path; 0 when there is none or it cannot be read.
uint32_t file_size(std::string_view path);
void reset_request_state();  // tests
