#pragma once
// The characters the server's texts share: the line end of its files and network messages, and
// the code page 437 frame characters of the screen and the log.

#include <string_view>

constexpr std::string_view LINE_END = "\r\n";

constexpr char VERTICAL_LINE = '\xB3';
constexpr char HORIZONTAL_LINE = '\xC4';
constexpr char TOP_LEFT_CORNER = '\xDA';
constexpr char TOP_RIGHT_CORNER = '\xBF';
