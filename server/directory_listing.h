#pragma once
// The generated listing page "LISTDIR.HTM" of a directory's *.htm files.

#include <cstdint>
#include <string_view>

constexpr std::string_view LISTING_PAGE_NAME = "LISTDIR.HTM";

// Writes the listing of the directory request_path names (a path ending in "\\" or holding the
// default document) into its "LISTDIR.HTM", points request_path at that page and opens the page as
// request::answering_file. The page's size; 0, with nothing open, when no page could be written
// whole: a missing directory, one outside the web root, a full disk, a read-only medium.
uint32_t write_directory_listing();
