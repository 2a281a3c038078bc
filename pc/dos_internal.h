#pragma once
// What the DOS services share among themselves: the drive table, name matching inside one
// folder, a host file descriptor owner and the environment's reset. Not for programs.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pc/dos_files.h"

namespace pc::dos::detail {

// Drive letters (upper case) to host folders.
void set_drives(const std::map<char, std::string>& drives);
void clear_drives();

constexpr char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
// Comparison without regard to case, for ASCII letters only: host names are UTF-8, and the
// other bytes of a name are compared as they are.
bool equal_ignoring_case(std::string_view a, std::string_view b);

constexpr bool is_separator(char c) {
    return c == '\\' || c == '/';
}
bool has_control_byte(std::string_view text);

// The name of the entry of folder that name matches: the exact name when it exists, else,
// among the names that differ from it only in case, the byte-wise smallest (of the folders
// among them first when want_folder), else empty. name is a plain name: it holds no separator
// and is neither "." nor "..", so the lookup stays in the folder.
std::optional<std::string> match_in_folder(const std::filesystem::path& folder,
                                           std::string_view name, bool want_folder = false);

// The host folder a DOS directory part names; an empty part is the current directory.
std::optional<std::filesystem::path> host_directory(std::string_view dos_directory);

// Splits a DOS path after its last separator (or after its drive): {directory part, name}.
std::pair<std::string_view, std::string_view> split_directory(std::string_view dos_path);

// Environment block of capacity bytes, empty.
void reset_environment(size_t capacity);

// Owns one host file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Opens a host file the way a DOS open of that mode does, close-on-exec; a directory is refused.
// Invalid when it cannot be opened.
UniqueFd open_host_file(const std::filesystem::path& path, OpenMode mode);

}  // namespace pc::dos::detail
