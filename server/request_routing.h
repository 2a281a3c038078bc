#pragma once
// The first half of a request: log, drop, classify, host, path, virtual host, map, resolve.

#include <array>
#include <cstdint>
#include <string_view>

// The built-in virtual hosts, fixed at build time.
#ifndef ZARVO_VHOST1_NAME
#define ZARVO_VHOST1_NAME "alpha.zarvo.test"
#endif
#ifndef ZARVO_VHOST1_DIRECTORY
#define ZARVO_VHOST1_DIRECTORY "ALPHA\\"
#endif
#ifndef ZARVO_VHOST2_NAME
#define ZARVO_VHOST2_NAME "beta.zarvo.test"
#endif
#ifndef ZARVO_VHOST2_DIRECTORY
#define ZARVO_VHOST2_DIRECTORY "BETA\\"
#endif

constexpr std::string_view CGI_OUTPUT_PAGE = "CGI_BIN\\CGI_OUT.HTM";

struct VirtualHost {
    std::string_view host_name;
    std::string_view directory;  // ends in "\"
};
constexpr std::array<VirtualHost, 2> VIRTUAL_HOSTS = {{
    {ZARVO_VHOST1_NAME, ZARVO_VHOST1_DIRECTORY},
    {ZARVO_VHOST2_NAME, ZARVO_VHOST2_DIRECTORY},
}};

void handle_request();
// Size of the plain file at a DOS path; 0 when there is none or it cannot be read.
uint32_t file_size(std::string_view path);

// The number at the start of a text: leading blanks, an optional sign, digits, an optional point
// with digits and an optional exponent, up to the first character that cannot continue it.
// Text that does not begin with a number reads as 0.
double read_number(std::string_view text);
