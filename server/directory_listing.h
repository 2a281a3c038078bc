#pragma once
// The generated listing page "LISTDIR.HTM" of a directory's *.htm files.

#include <cstdint>
#include <string>
#include <string_view>

constexpr std::string_view LISTING_PAGE_NAME = "LISTDIR.HTM";
// The names a listing links, as a directory search takes them.
constexpr std::string_view LISTED_PATTERN = "*.htm";

// The directory a listing of a request path (one ending in "\\" or holding the default document)
// lists: the path without the default document, ending in "\\" unless empty.
std::string listing_directory(std::string_view path);
// True when write_directory_listing could write the page of the directory (as listing_directory
// gives it): the directory lies inside the web root and its page may be written there. Decided
// without writing anything; a disk that fills up meanwhile can still make the write fail.
bool listing_page_writable(std::string_view directory);

// Writes the listing of the directory request_path names (a path ending in "\\" or holding the
// default document) into its "LISTDIR.HTM", points request_path at that page and opens the page as
// request::answering_file. The page's size; 0, with nothing open, when no page could be written
// whole: a missing directory, one outside the web root, a full disk, a read-only medium.
uint32_t write_directory_listing();
