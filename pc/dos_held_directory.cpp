// Directories held open: a search of one and a file written into one reach the directory that
// was checked, never whatever its name leads to later.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "pc/dos_files.h"
#include "pc/dos_internal.h"
#include "pc/text_case.h"

namespace fs = std::filesystem;

namespace pc::dos {

namespace {

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && !detail::has_control_byte(name) &&
           std::none_of(name.begin(), name.end(), detail::is_separator);
}

// The entry of the folder that name matches: the exact name when it exists, else the byte-wise
// smallest of the names that differ from it only in case, else name as it is.
std::string matching_name(int folder_fd, std::string_view name) {
    const std::string exact(name);
    struct stat status {};
    if (::fstatat(folder_fd, exact.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return exact;
    }
    detail::UniqueFd reading(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = reading.valid() ? ::fdopendir(reading.get()) : nullptr;
    if (listing == nullptr) {
        return exact;
    }
    reading.release();
    std::optional<std::string> best;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view candidate = entry->d_name;
        if (pc::equal_ignoring_case(candidate, name) && (!best || candidate < *best)) {
            best = std::string(candidate);
        }
    }
    ::closedir(listing);
    return best.value_or(exact);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

}  // namespace

HeldDirectory HeldDirectory::open_within(std::string_view dos_path, std::string_view dos_root) {
    const auto root = host_path(dos_root);
    if (!root) {
        return {};
    }
    detail::LazyRealFolder bound(*root);
    const auto& real_root = bound.real();
    if (!real_root) {
        return {};
    }
    std::optional<fs::path> path = fs::path(".");
    if (!dos_path.empty()) {
        detail::LastComponent last;
        path = detail::resolve_host_path(dos_path, last, &bound);
    }
    if (!path) {
        return {};
    }
    // A hold that reads nothing itself; the check is made on what it holds, so what is searched
    // and written into is what was checked.
    detail::UniqueFd fd(::open(path->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return {};
    }
    const auto real = detail::real_path_of(fd.get(), *path);
    if (!real || !detail::lies_inside(*real, *real_root)) {
        return {};
    }
    HeldDirectory held;
    held.fd_ = fd.release();
    held.host_path_ = *path;
    return held;
}

HeldDirectory::~HeldDirectory() {
    detail::UniqueFd closing(std::exchange(fd_, -1));
}

HeldDirectory::HeldDirectory(HeldDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), host_path_(std::move(other.host_path_)) {}

HeldDirectory& HeldDirectory::operator=(HeldDirectory&& other) noexcept {
    if (this != &other) {
        detail::UniqueFd closing(std::exchange(fd_, std::exchange(other.fd_, -1)));
        host_path_ = std::move(other.host_path_);
    }
    return *this;
}

std::optional<std::string> HeldDirectory::entry_to_write(std::string_view name) const {
    if (!is_open() || !is_plain_name(name)) {
        return std::nullopt;
    }
    std::string entry = matching_name(fd_, name);
    // What is there is looked at before it is opened, so nothing but a plain file is opened.
    struct stat status {};
    if (::fstatat(fd_, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? !S_ISREG(status.st_mode)
                                                                         : errno != ENOENT) {
        return std::nullopt;
    }
    return entry;
}

bool HeldDirectory::may_write_whole_file(std::string_view name,
                                         std::span<const FileIdentity> excluded) const {
    const std::optional<std::string> entry = entry_to_write(name);
    if (!entry) {
        return false;
    }
    struct stat status {};
    if (::fstatat(fd_, entry->c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // A new file: the folder must take a new name.
        return errno == ENOENT && ::faccessat(fd_, ".", W_OK | X_OK, AT_EACCESS) == 0;
    }
    return status.st_nlink == 1 &&
           std::find(excluded.begin(), excluded.end(), detail::identity_of(status)) ==
               excluded.end() &&
           ::faccessat(fd_, entry->c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

File HeldDirectory::write_whole_file(std::string_view name, std::string_view data,
                                     std::span<const FileIdentity> excluded) {
    const std::optional<std::string> checked = entry_to_write(name);
    if (!checked) {
        return {};
    }
    const std::string& entry = *checked;
    // The file is emptied only once the open file has been checked too, since the name may change
    // between. A file with a second name is not this folder's own: it may lie outside the root.
    detail::UniqueFd fd(::openat(fd_, entry.c_str(),
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                                 0666));
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_nlink != 1 ||
        std::find(excluded.begin(), excluded.end(), detail::identity_of(opened)) !=
            excluded.end()) {
        return {};
    }
    const int status_flags = ::fcntl(fd.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        return {};
    }
    if (::ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), data) ||
        ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        // No part of it stays: emptied, and gone from the folder while the name is still it.
        (void)::ftruncate(fd.get(), 0);
        struct stat now {};
        if (::fstatat(fd_, entry.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(now, opened)) {
            ::unlinkat(fd_, entry.c_str(), 0);
        }
        return {};
    }
    File file;
    file.handle_ = detail::adopt_open_file(std::move(fd), host_path_ / entry);
    return file;
}

}  // namespace pc::dos
