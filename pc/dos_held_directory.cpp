// Directories held open: a search of one and a file written into one reach the directory that
// was checked, never whatever its name leads to later.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "pc/dos_files.h"
#include "pc/dos_internal.h"
#include "pc/entropy.h"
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
    OwnedDescriptor reading(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

// Removes what name is in the folder only while it is still the file present described.
void remove_if_still(int folder_fd, const std::string& name, const struct stat* present) {
    struct stat now {};
    if (present != nullptr && ::fstatat(folder_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(now, *present)) {
        ::unlinkat(folder_fd, name.c_str(), 0);
    }
}

// A new file beside a page, for the page's new content, under a hidden name of its own that no
// search lists and no other writer picks. It takes the rights (and, where the host lets it, the
// owner) of the page it replaces; a new page takes the host's default rights, as a page created
// where it stands would. error: why there is none.
struct Replacement {
    OwnedDescriptor fd;
    std::string name;
    int error = 0;
};

Replacement create_replacement(int folder_fd, const std::string& page_name,
                               const struct stat* replaced) {
    constexpr int ATTEMPTS = 8;
    Replacement replacement;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%04x%04x", pc::random_word(), pc::random_word());
        replacement.name = "." + page_name + "." + suffix;
        replacement.fd =
            OwnedDescriptor(::openat(folder_fd, replacement.name.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                     replaced != nullptr ? 0600 : 0666));
        if (replacement.fd.valid()) {
            break;
        }
        replacement.error = errno;
        if (replacement.error != EEXIST) {
            return replacement;
        }
    }
    if (replacement.fd.valid() && replaced != nullptr) {
        // Owner first, since a change of owner may clear mode bits.
        if ((replaced->st_uid != ::geteuid() || replaced->st_gid != ::getegid()) &&
            ::fchown(replacement.fd.get(), replaced->st_uid, replaced->st_gid) != 0) {
            // A page of another user that this process may not give away becomes its own, with
            // the page's rights.
        }
        // Should that fail, the file stays owner-only: never readable by more than the page.
        (void)::fchmod(replacement.fd.get(), replaced->st_mode & 0777);
    }
    return replacement;
}

// The page rewritten where it stands (emptied, then written), where no new file can be made
// beside it. Invalid, with no part of it left under the name, when data does not go in whole.
OwnedDescriptor write_in_place(int folder_fd, OwnedDescriptor page, const std::string& name,
                               const struct stat& present, std::string_view data) {
    const int status_flags = ::fcntl(page.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(page.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        return {};
    }
    if (::ftruncate(page.get(), 0) != 0 || !write_all(page.get(), data) ||
        ::lseek(page.get(), 0, SEEK_SET) != 0) {
        (void)::ftruncate(page.get(), 0);
        remove_if_still(folder_fd, name, &present);
        return {};
    }
    return page;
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
    OwnedDescriptor fd(::open(path->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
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
    OwnedDescriptor closing(std::exchange(fd_, -1));
}

HeldDirectory::HeldDirectory(HeldDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), host_path_(std::move(other.host_path_)) {}

HeldDirectory& HeldDirectory::operator=(HeldDirectory&& other) noexcept {
    if (this != &other) {
        OwnedDescriptor closing(std::exchange(fd_, std::exchange(other.fd_, -1)));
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
    // The open file is checked too, since the name may change between. A file with a second name
    // is not this folder's own: it may lie outside the root. It is opened for writing, as it would
    // be written: a page its owner made read-only is not replaced either.
    struct stat present {};
    OwnedDescriptor current;
    // Another server on the same folder may put its own page in place, or take away a page it
    // could not write whole, at any step: a page gone from the name before the open, one other
    // than the page looked at, or the page looked at but replaced by the time it is checked (no
    // name left to it) is looked at again, a few times at most.
    constexpr int PAGE_LOOKS = 4;
    for (int look = 1;; ++look) {
        if (::fstatat(fd_, entry.c_str(), &present, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                return {};
            }
            break;
        }
        if (!S_ISREG(present.st_mode)) {
            return {};
        }
        const int page_fd =
            ::openat(fd_, entry.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        const bool gone = page_fd < 0 && errno == ENOENT;
        current = OwnedDescriptor(page_fd);
        struct stat opened {};
        if (!gone && (!current.valid() || ::fstat(current.get(), &opened) != 0 ||
                      !S_ISREG(opened.st_mode))) {
            return {};
        }
        if (gone || !same_file(opened, present) || opened.st_nlink == 0) {
            current = OwnedDescriptor();
            if (look < PAGE_LOOKS) {
                continue;
            }
            return {};
        }
        if (opened.st_nlink != 1 || std::find(excluded.begin(), excluded.end(),
                                              detail::identity_of(opened)) != excluded.end()) {
            return {};
        }
        break;
    }
    const struct stat* replaced = current.valid() ? &present : nullptr;
    // The new content goes under a name of its own and then takes the page's name in one rename:
    // a reader that has the old page open (another server sending it) reads it whole, and a
    // reader that opens the name gets one page or the other, never a page being written.
    Replacement fresh = create_replacement(fd_, entry, replaced);
    int error = fresh.error;
    File file;
    if (fresh.fd.valid()) {
        if (write_all(fresh.fd.get(), data) && ::lseek(fresh.fd.get(), 0, SEEK_SET) == 0 &&
            ::renameat(fd_, fresh.name.c_str(), fd_, entry.c_str()) == 0) {
            file.handle_ = detail::adopt_open_file(std::move(fresh.fd), host_path_ / entry);
            return file;
        }
        error = errno;
        (void)::ftruncate(fresh.fd.get(), 0);
        ::unlinkat(fd_, fresh.name.c_str(), 0);
    }
    // A folder that takes no new file, or a disk with no room for a second page beside the old
    // one, leaves one way: the page rewritten where it stands, as only its own room is needed.
    if (replaced != nullptr &&
        (error == EACCES || error == EPERM || error == ENOSPC || error == EDQUOT)) {
        OwnedDescriptor page = write_in_place(fd_, std::move(current), entry, present, data);
        if (page.valid()) {
            file.handle_ = detail::adopt_open_file(std::move(page), host_path_ / entry);
        }
        return file;
    }
    // What was there is no whole page of the folder as it is now.
    remove_if_still(fd_, entry, replaced);
    return {};
}

}  // namespace pc::dos
