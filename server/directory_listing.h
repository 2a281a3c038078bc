#pragma once
// The generated listing page "LISTDIR.HTM" of a directory's *.htm files.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/request_state.h"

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

// Writes the listing of the directory a request path names (one ending in "\\" or holding the
// default document) into its "LISTDIR.HTM". The page's path, with the page open when it was
// written whole; not open, with size 0, when it could not be: a missing directory, one outside the
// web root, a full disk, a read-only medium.
AnsweringFile write_directory_listing(std::string_view path);
