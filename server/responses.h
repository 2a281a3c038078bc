#pragma once
// The second half of a request: content type, header block, paced body, keep or close.

#include <cstdint>
#include <string_view>

constexpr uint32_t FILE_BLOCK_SIZE = 28672;
constexpr uint32_t SEND_SLICE_SIZE = 2048;
constexpr uint32_t ISDN_PAUSE_UNITS = 1000;
constexpr uint32_t SLICE_PAUSE_UNITS = 250;

std::string_view content_type_for(std::string_view path);
void send_response(std::string_view status_line);
void close_and_relisten();
