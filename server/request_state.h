#pragma once
// The request being handled: the text the loop received and what routing made of it. One request
// is handled at a time, from the receive to the last send.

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

// A file that answers a request, as routing found it: its DOS path, the file opened and checked
// there, and its size. Not open, with size 0, when nothing answers at the path. The response reads
// the body from this open file alone.
struct AnsweringFile {
    std::string path;
    pc::dos::File file;
    uint32_t size = 0;
};

struct RequestState {
    // What the single receive brought, at most RECEIVE_SIZE bytes.
    std::string request_text;
    // 1 when the request asked for Keep-Alive and its connection stays open after the answer.
    int16_t keep_alive_requested = 0;
    RequestKind request_kind = RequestKind::Plain;
    std::string request_host;
    // The DOS path of the file that answers (for a 404, the one looked for last).
    std::string request_path;
    std::string vhost_directory;
    uint32_t response_size = 0;
    // True when run_cgi ran its program for this request, so that the CGI output file holds the
    // page it wrote (and not an earlier request's).
    bool cgi_program_ran = false;
    // An answered request whose line show_status has not printed yet.
    bool line_pending = false;
};
extern RequestState request;
