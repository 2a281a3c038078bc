#pragma once
// The web root: the folder that serves the pages, what lies inside it, and the server's own files,
// which are never served.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pc/dos_files.h"

// The page that answers for a folder.
constexpr std::string_view DEFAULT_DOCUMENT = "INDEX.HTM";

// The folder that serves the pages: rootdir, or the current directory when it is empty.
std::string web_root_directory();
// True when the DOS path holds no control byte and names something that, with every symbolic
// link followed, lies inside the web root.
bool lies_within_web_root(std::string_view dos_path);
// True when the DOS path names the server's own "zarvo.cfg", "zarvo2.cfg" or "zarvo.log".
bool is_server_file(std::string_view dos_path);
// The files the server's own files are, and those the DOS paths in also name, those that exist;
// looked up together in one pass.
std::vector<pc::dos::FileIdentity> server_file_identities(
    std::span<const std::string_view> also = {});
// The same on a look at the current folder taken just before.
std::vector<pc::dos::FileIdentity> server_file_identities(
    std::span<const std::string_view> also, const pc::dos::CurrentFolderLook& current);
// A path holding a byte below 0x20 names no file.
bool holds_control_byte(std::string_view text);
