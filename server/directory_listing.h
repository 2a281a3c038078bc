#pragma once
// The generated listing page "LISTDIR.HTM" of a directory's *.htm files.

#include <string_view>

constexpr std::string_view LISTING_PAGE_NAME = "LISTDIR.HTM";

void write_directory_listing();
