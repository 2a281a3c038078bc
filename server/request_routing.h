#pragma once
// The first half of a request: log, drop, classify, host, path, virtual host, map, resolve.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc/dos_files.h"
#include "server/request_state.h"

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

// Why a request is dropped without an answer.
enum class DropReason {
    None,        // it is served
    NoProtocol,  // "HTTP" occurs nowhere in it
    ParentMark,  // ".." occurs anywhere in it
    HostRoot,    // its path begins with "/" or "\\", after blanks
    Drive,       // its path holds ":"
};

// The kind of a request and the text in it that decided the kind.
struct RequestClass {
    RequestKind kind = RequestKind::Plain;
    std::string_view
        mark;  // "HEAD", "PUT", "TRACE", "DELETE", "OPTIONS", "POST", "?"; empty: plain
};

// What routing makes of a request's text before anything is looked up, run, written or sent.
struct RequestRoute {
    DropReason drop = DropReason::None;
    bool keep_alive = false;
    RequestClass request_class;
    std::string host;
    std::string vhost_directory;
    // The DOS path looked for first: the request's path (or the default document) under the web
    // root and the virtual host's directory; the CGI output page for a CGI request.
    std::string path;
};

DropReason drop_reason(std::string_view request);
RequestClass classify(std::string_view request);
RequestRoute route_request(std::string_view request);

// The file a DOS path under the web root names, opened for reading as routing opens the file that
// answers: only inside the web root, never one of the server's own files or the CGI exchange
// files. Not open when there is none; an empty file opens (and answers nothing).
pc::dos::File open_page_file(std::string_view path);
// The files no request is answered with from the web root: the server's own and the CGI exchange
// files, those that exist.
std::vector<pc::dos::FileIdentity> unserved_files();
// The path routing writes a listing for when nothing answers at path (taken as a directory: a
// "\\" added unless it holds ".HTM"), when it ends in "\\" or holds the default document; none
// when the answer is 404.
std::optional<std::string> listing_request_path(std::string_view path);

void handle_request();

// The number at the start of a text: leading blanks, an optional sign, digits, an optional point
// with digits and an optional exponent, up to the first character that cannot continue it.
// Text that does not begin with a number reads as 0.
double read_number(std::string_view text);
