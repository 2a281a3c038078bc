#pragma once
// What the DOS services share among themselves: the drive table, name matching inside one
// folder and the environment's reset. Not for programs.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pc/dos_files.h"
#include "pc/owned_descriptor.h"

namespace pc::dos::detail {

// Drive letters (upper case) to host folders.
void set_drives(const std::map<char, std::string>& drives);
void clear_drives();

constexpr char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

constexpr bool is_separator(char c) {
    return c == '\\' || c == '/';
}
bool has_control_byte(std::string_view text);
// True when a DOS path is relative and made of plain names only: no drive, no "." or "..", no
// empty name; with final_separator, one separator may end it, as a folder is written.
bool is_plain_path(std::string_view dos_path, bool final_separator = false);
// Appends a name to a host path's text as the path's own append does: with a separator between
// them unless the path is empty or ends in one.
void append_component(std::string& path, std::string_view name);

// A host folder whose real path (as real_folder_path) is looked up when it is first asked for and
// then kept: a look-up that never needs it costs nothing.
class LazyRealFolder {
  public:
    // The folder's path is the caller's and outlives this.
    explicit LazyRealFolder(const std::filesystem::path& folder) : folder_(folder) {}
    const std::optional<std::filesystem::path>& real();
    // True when a host path is this folder's own path, a final separator aside: then it is this
    // folder, whatever its real path.
    bool is_named_by(const std::filesystem::path& path) const;

  private:
    const std::filesystem::path& folder_;
    bool looked_up_ = false;
    std::optional<std::filesystem::path> real_;
};

// The name of the entry of folder that name matches: the exact name when it exists, else,
// among the names that differ from it only in case, the byte-wise smallest (of the folders
// among them first when want_folder), else empty. name is a plain name: it holds no separator
// and is neither "." nor "..", so the lookup stays in the folder.
// exact_status, when given, gets the host's record of the exact name when that exists (links not
// followed). within, when given, is a folder: a folder's names are read (for a name in
// another case) only when the folder, with every link followed, is within's real folder, lies
// inside it or lies on the way to it; elsewhere (and when within has no real folder) only the
// exact name is found.
// The folder is given by its host path's text (empty: the current directory).
std::optional<std::string> match_in_folder(std::string_view folder, std::string_view name,
                                           bool want_folder = false,
                                           struct stat* exact_status = nullptr,
                                           LazyRealFolder* within = nullptr);
inline std::optional<std::string> match_in_folder(const std::filesystem::path& folder,
                                                  std::string_view name, bool want_folder = false,
                                                  struct stat* exact_status = nullptr,
                                                  LazyRealFolder* within = nullptr) {
    return match_in_folder(std::string_view(folder.native()), name, want_folder, exact_status,
                           within);
}

// What host_path learnt of the last component on its way.
struct LastComponent {
    enum class Found {
        Unknown,  // not looked at by its exact name (no components, or matched in another case)
        Missing,  // no entry of that name in any case
        Exact,    // status holds its record, links not followed
    } found = Found::Unknown;
    struct stat status {};
};
// host_path, telling what it found of the last component; within as for match_in_folder.
std::optional<std::filesystem::path> resolve_host_path(std::string_view dos_path,
                                                       LastComponent& last,
                                                       LazyRealFolder* within = nullptr);
// The same for a path that is a folder's DOS path, a separator (the folder's own final one, or
// one after it) and plain names (no drive, no "." or "..", no empty name), given the folder's host
// path as resolve_host_path found it when it found the folder's last name exactly: the names after
// it are looked up from there, as resolve_host_path would look them up. Empty when the path is not
// of that form.
std::optional<std::filesystem::path> resolve_below_folder(std::string_view dos_path,
                                                          std::string_view dos_folder,
                                                          const std::filesystem::path& folder,
                                                          LastComponent& last,
                                                          LazyRealFolder* within);

// resolve_host_path for the DOS path of a folder, on a look at the current folder taken just
// before: a relative path of plain names, each found by its exact name as a folder of the current
// folder's device (no link), is kept, and looked up again only once the current folder or a folder
// on the way reads changed. last then holds the folder's record as it was found.
std::optional<std::filesystem::path> resolve_kept_folder(std::string_view dos_folder,
                                                         LastComponent& last,
                                                         const CurrentFolderLook& current);

// The real path of a host folder, as real_host_path; the last answer is kept while the folder at
// that path and the folder at its real path are still one.
std::optional<std::filesystem::path> real_folder_path(const std::filesystem::path& folder);

// The host path of what a host path names, with every symbolic link followed; empty when it
// names nothing.
std::optional<std::filesystem::path> real_host_path(const std::filesystem::path& path);
// The same for a descriptor open on what opened_as named.
std::optional<std::filesystem::path> real_path_of(int fd, const std::filesystem::path& opened_as);
// True when a real path is real_root or lies below it (whole components compared).
bool lies_inside(const std::filesystem::path& real_path, const std::filesystem::path& real_root);

// The identity of the file a host record describes.
FileIdentity identity_of(const struct stat& status);

// The host folder a DOS directory part names; an empty part is the current directory.
std::optional<std::filesystem::path> host_directory(std::string_view dos_directory);

// Splits a DOS path after its last separator (or after its drive): {directory part, name}.
std::pair<std::string_view, std::string_view> split_directory(std::string_view dos_path);

// Environment block of capacity bytes, empty.
void reset_environment(size_t capacity);

// Opens a host file the way a DOS open of that mode does, close-on-exec, without waiting; only a
// plain file opens (a directory, pipe, socket or device is refused). Invalid when it cannot be
// opened.
OwnedDescriptor open_host_file(const std::filesystem::path& path, OpenMode mode);

// Puts an open host file into the handle table; host_path is what it was opened by.
FileHandle adopt_open_file(OwnedDescriptor fd, const std::filesystem::path& host_path);

// The entries of the folder held on folder_fd (O_PATH will do) that find first/next returns for a
// name pattern.
std::vector<DirectoryEntry> search_folder(int folder_fd, std::string_view name_pattern,
                                          uint8_t attributes);

}  // namespace pc::dos::detail
