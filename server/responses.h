#pragma once
// The second half of a request: content type, header block, paced body, keep or close.

#include <cstdint>
#include <string_view>

#include "pc/dos_files.h"

constexpr std::string_view STATUS_OK = "HTTP/1.1 200 OK";
constexpr std::string_view STATUS_NOT_FOUND = "HTTP/1.1 404 NOT FOUND";
constexpr std::string_view STATUS_NOT_IMPLEMENTED = "HTTP/1.1 501 Not Implemented";

constexpr uint32_t FILE_BLOCK_SIZE = 28672;
constexpr uint32_t SEND_SLICE_SIZE = 2048;
// Pauses after each slice, in short_wait units of 10 microseconds.
constexpr uint32_t ISDN_PAUSE_UNITS = 1000;
constexpr uint32_t SLICE_PAUSE_UNITS = 250;

struct ContentTypeRule {
    std::string_view mark;  // looked for anywhere in the upper-cased path
    std::string_view content_type;
};
// The type of every path that holds none of the table's marks.
constexpr std::string_view DEFAULT_CONTENT_TYPE = "text/html";

// The row of the content-type table that decides a path's type; none for the default type.
const ContentTypeRule* content_type_rule_for(std::string_view path);
std::string_view content_type_for(std::string_view path);
// Sends the header block with the status line and, unless the request is HEAD or the status is
// 404, the body from file; then keeps the connection for Keep-Alive or closes it. The body is read
// from the file routing opened and checked, never from a second look-up of request_path, which
// might lead elsewhere by now; the file is closed on every way out.
void send_response(std::string_view status_line, pc::dos::File file);
// Closes current_connection and listens on it again; the request's Keep-Alive is over.
void close_and_relisten();
