#pragma once
// ping writes to DOS standard output, a line at a time as a command-line program does: a line
// ends in CR LF, and a carriage return alone rewrites the line in place.

#include <string_view>

namespace ping {

constexpr std::string_view NEWLINE = "\r\n";

void write_text(std::string_view text);
void write_line(std::string_view text = {});

}  // namespace ping
