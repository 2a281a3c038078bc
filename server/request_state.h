#pragma once
// The request being handled: the text the loop received, what routing made of it, and the file
// that answers it. One request is handled at a time, from the receive to the last send.

#include <cstdint>
#include <string>

#include "pc/dos_files.h"

// The most one receive brings into request_text.
constexpr uint16_t RECEIVE_SIZE = 1460;

enum class RequestKind : uint16_t {
    Plain = 0,    // every other method, GET among them
    Head = 1,     // headers only
    Cgi = 2,      // runs a program before routing goes on
    Refused = 3,  // PUT, TRACE, DELETE, OPTIONS: 501 when the file exists
};

namespace request {

// What the single receive brought, at most RECEIVE_SIZE bytes.
extern std::string request_text;
// 1 when the request asked for Keep-Alive and its connection stays open after the answer.
extern int16_t keep_alive_requested;
extern RequestKind request_kind;
extern std::string request_host;
extern std::string request_path;
extern std::string vhost_directory;
extern uint32_t response_size;
// The file that answers, opened and checked by routing; the response reads its body from this
// open file alone and closes it.
extern pc::dos::File answering_file;
// True when run_cgi ran its program for this request, so that the CGI output file holds the page
// it wrote (and not an earlier request's).
extern bool cgi_program_ran;

}  // namespace request
