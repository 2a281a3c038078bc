#pragma once
// The parts of a request that routing, listings and the CGI gateway read: its path and its host.

#include <string_view>

// The path part of a request line: after the first blank and the character after it (normally
// "/"), up to the blank before the first "HTTP"; a query part stays in it.
std::string_view path_part(std::string_view request);
// The Host header's value: from the second character after "Host:" to the end of its line;
// empty when no line end follows.
std::string_view host_part(std::string_view request);
