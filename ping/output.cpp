#include "ping/output.h"

#include <string>

#include "pc/console.h"

namespace ping {

void write_text(std::string_view text) {
    pc::write_standard_output(text);
}

void write_line(std::string_view text) {
    // One write, so the line and its end reach the host together.
    std::string line(text);
    line += NEWLINE;
    pc::write_standard_output(line);
}

}  // namespace ping
