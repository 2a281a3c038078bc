#include "server/responses.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "netclient/tcp_sessions.h"
#include "pc/dos_files.h"
#include "pc/text_case.h"
#include "server/configuration.h"
#include "server/connection_state.h"
#include "server/connections.h"
#include "server/request_state.h"
#include "server/text_constants.h"
#include "server/timing.h"

namespace {

// Searched in this order; the first mark found decides.
constexpr std::array<ContentTypeRule, 15> CONTENT_TYPES = {{
    {".JP", "image/jpeg"},
    {".GIF", "image/gif"},
    {".PNG", "image/png"},
    {".ZIP", "application/zip"},
    {".PDF", "application/pdf"},
    {".DOC", "application/msword"},
    {".XL", "application/msexcel"},
    {".XML", "application/xml"},
    {".PHP", "application/x-httpd-php"},
    {".CSS", "text/css"},
    {".TXT", "text/plain"},
    {".RTF", "text/rtf"},
    {".AU", "audio/basic"},
    {".SND", "audio/basic"},
    {".WAV", "audio/x-wav"},
}};

constexpr std::string_view CONTENT_TYPE_FIELD = "Content-Type: ";
constexpr std::string_view CONTENT_LENGTH_FIELD = "Content-Length: ";
constexpr std::string_view CONNECTION_FIELD = "Connection: close";

std::string header_block(std::string_view status_line, std::string_view content_type) {
    std::string block;
    block.append(status_line).append(LINE_END);
    block.append(CONTENT_TYPE_FIELD).append(content_type).append(LINE_END);
    block.append(CONTENT_LENGTH_FIELD)
        .append(std::to_string(request.response_size))
        .append(LINE_END);
    block.append(CONNECTION_FIELD).append(LINE_END);
    block.append(LINE_END);
    return block;
}

// The file in blocks, each block in paced slices; a short block is the last. Never more than the
// announced response_size goes out, however the file grows meanwhile. True when the body went
// out whole: false when the driver took a slice no more (the client has gone or the connection
// was aborted) or the file ended short of what was announced, so that the connection cannot
// carry another answer.
bool send_file_body(pc::dos::File& file) {
    if (!file) {
        return false;  // vanished after its size was taken: nothing of what was announced
    }
    const uint32_t pause_units = settings.isdn == 1 ? ISDN_PAUSE_UNITS : SLICE_PAUSE_UNITS;
    // No more room than the answer takes: a small file is one short read.
    std::string block(std::min<size_t>(FILE_BLOCK_SIZE, request.response_size), '\0');
    uint32_t left = request.response_size;
    for (;;) {
        const size_t wanted = std::min<size_t>(FILE_BLOCK_SIZE, left);
        const size_t count =
            wanted == 0 ? 0 : file.read(std::as_writable_bytes(std::span(block.data(), wanted)));
        const std::string_view data(block.data(), count);
        for (size_t offset = 0; offset < data.size(); offset += SEND_SLICE_SIZE) {
            if (tcpsend(connections.current_connection, data.substr(offset, SEND_SLICE_SIZE)) !=
                0) {
                return false;
            }
            short_wait(pause_units);
        }
        left -= static_cast<uint32_t>(count);
        if (count != FILE_BLOCK_SIZE || left == 0) {
            return left == 0;
        }
    }
}

}  // namespace

const ContentTypeRule* content_type_rule_for(std::string_view path) {
    const std::string upper = pc::upper_case(path);
    for (const ContentTypeRule& rule : CONTENT_TYPES) {
        if (upper.find(rule.mark) != std::string::npos) {
            return &rule;
        }
    }
    return nullptr;
}

std::string_view content_type_for(std::string_view path) {
    const ContentTypeRule* rule = content_type_rule_for(path);
    return rule != nullptr ? rule->content_type : DEFAULT_CONTENT_TYPE;
}

void send_response(std::string_view status_line, pc::dos::File file) {
    const uint16_t header_sent =
        tcpsend(connections.current_connection,
                header_block(status_line, content_type_for(request.request_path)));
    if (request.request_kind == RequestKind::Head) {
        // Keep-Alive is not honoured after HEAD.
        close_and_relisten();
        return;
    }
    // A client that has gone, or a body that ended short, ends the connection at once: the rest
    // would keep every other client waiting, or be read as the next answer.
    const bool body_whole =
        header_sent == 0 && (status_line == STATUS_NOT_FOUND || send_file_body(file));
    if (request.keep_alive_requested == 1 && body_whole) {
        request.keep_alive_requested = 0;
        return;
    }
    close_and_relisten();
}

void close_and_relisten() {
    request.keep_alive_requested = 0;
    close_and_listen_again(connections.current_connection);
}
