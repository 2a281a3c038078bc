// DOS files on host files: the handle table, open/read/write/size/close/delete, and the
// directory search.

#include "pc/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "pc/dos_internal.h"
#include "pc/folder_watch.h"

namespace fs = std::filesystem;

namespace pc::dos {

namespace {

constexpr FileHandle FIRST_FILE_HANDLE = 5;  // 0 to 4 are the standard devices
// Given in the create call itself, so a new file is never readable by others for a moment.
constexpr mode_t NEW_FILE_RIGHTS = S_IRUSR | S_IWUSR;

// What a file opened the quick way within a root was asked for by, for keeping it open.
struct KeptOpenKey {
    std::string dos_path;
    std::string dos_root;
    uint64_t round = 0;  // of the folder watch, in which nothing on its way has changed
    FileIdentity identity;
};

struct OpenFile {
    OwnedDescriptor fd;
    fs::path host_path;  // what it was opened by
    // The size in the record the open read to check the file, for the first look at the size
    // that follows: a file opened only to be read changes size only by another program's
    // writes, which a look taken a moment later could miss just as well.
    std::optional<off_t> size_at_open;
    std::optional<KeptOpenKey> kept_as;  // kept open when it is closed
    // A kept file's own place in it, read at instead of the descriptor's, so that handing it out
    // again needs no seek to its start.
    std::optional<off_t> read_from;
};

std::map<FileHandle, OpenFile> open_files;

// What the quick way found for a path within a root, kept while the host reports no change of
// any folder on its way: a file closed stays open on the host, and what the same path within the
// same root opens next is that file, with no look-up and no open; a path that named nothing
// names nothing still.
struct KeptAnswer {
    KeptOpenKey key;
    OwnedDescriptor fd;  // none: the path names nothing
    fs::path host_path;
};
// A site's pages asked for most, the oldest dropped first.
constexpr size_t MOST_KEPT_ANSWERS = 16;
std::vector<KeptAnswer> kept_answers;

void keep_answer(KeptOpenKey key, OwnedDescriptor fd, fs::path host_path) {
    std::erase_if(kept_answers, [&](const KeptAnswer& kept) {
        return kept.key.dos_path == key.dos_path && kept.key.dos_root == key.dos_root;
    });
    if (kept_answers.size() >= MOST_KEPT_ANSWERS) {
        kept_answers.erase(kept_answers.begin());
    }
    kept_answers.push_back({std::move(key), std::move(fd), std::move(host_path)});
}

const OpenFile* open_file_of(FileHandle handle) {
    const auto file = open_files.find(handle);
    return file == open_files.end() ? nullptr : &file->second;
}

int host_fd(FileHandle handle) {
    const OpenFile* file = open_file_of(handle);
    return file == nullptr ? -1 : file->fd.get();
}

FileHandle lowest_free_handle() {
    FileHandle handle = FIRST_FILE_HANDLE;
    for (const auto& [used, fd] : open_files) {
        if (used != handle) {
            break;
        }
        ++handle;
    }
    return handle;
}

uint32_t dos_size(off_t size) {
    return static_cast<uint32_t>(
        std::min<uintmax_t>(static_cast<uintmax_t>(size), std::numeric_limits<uint32_t>::max()));
}

}  // namespace

namespace detail {

OwnedDescriptor open_host_file(const fs::path& path, OpenMode mode) {
    // A pipe or a device opens without waiting for its other end, and a terminal never becomes
    // the controlling one; either is then refused, as anything but a plain file is.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    bool follow_final_link = true;
    switch (mode) {
        case OpenMode::Read:
            flags |= O_RDONLY;
            break;
        case OpenMode::Write:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case OpenMode::Append:
            flags |= O_WRONLY | O_CREAT | O_APPEND;
            break;
        case OpenMode::WriteNoFollow:
            flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
            follow_final_link = false;
            break;
        case OpenMode::CreateNew:
            // O_EXCL follows no link and opens nothing that exists.
            flags |= O_WRONLY | O_CREAT | O_EXCL;
            follow_final_link = false;
            break;
    }
    // What is there already is looked at before it is opened, so nothing but a plain file is
    // ever opened (or truncated); the open file is checked again, since the name may change.
    struct stat status {};
    const int looked =
        follow_final_link ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
    if (looked == 0 ? !S_ISREG(status.st_mode) : errno != ENOENT) {
        return OwnedDescriptor();
    }
    OwnedDescriptor fd(::open(path.c_str(), flags, NEW_FILE_RIGHTS));
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return OwnedDescriptor();
    }
    const int status_flags = ::fcntl(fd.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        return OwnedDescriptor();
    }
    return fd;
}

FileHandle adopt_open_file(OwnedDescriptor fd, const fs::path& host_path) {
    const FileHandle handle = lowest_free_handle();
    open_files.emplace(
        handle, OpenFile{std::move(fd), host_path, std::nullopt, std::nullopt, std::nullopt});
    return handle;
}

}  // namespace detail

std::optional<FileHandle> open_file(std::string_view dos_path, OpenMode mode) {
    const auto path = host_path(dos_path);
    if (!path) {
        return std::nullopt;
    }
    OwnedDescriptor fd = detail::open_host_file(*path, mode);
    if (!fd.valid()) {
        return std::nullopt;
    }
    return detail::adopt_open_file(std::move(fd), *path);
}

FileIdentity detail::identity_of(const struct stat& status) {
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens for reading the plain file a held place names. The host's record of the descriptor
// reopens that very file; without the record, the path it was found by is opened and must still
// lead to it.
OwnedDescriptor open_held_file(const OwnedDescriptor& place, const struct stat& held,
                               const fs::path& path) {
    const std::string record = "/proc/self/fd/" + std::to_string(place.get());
    OwnedDescriptor fd(::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        fd = detail::open_host_file(path, OpenMode::Read);
    }
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        !same_file(opened, held)) {
        return OwnedDescriptor();
    }
    return fd;
}

// True when a host path, settled as host_path settles it, names something below the folder
// root names by their texts alone: so it does where the host follows no link on the way.
bool lies_below_by_name(const fs::path& path, const fs::path& root) {
    // Settled paths hold no "." and no doubled separator, so a comparison of texts is one of
    // whole components.
    std::string_view folder = root.native();
    while (folder.size() > 1 && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    const std::string_view text = path.native();
    if (folder == ".") {
        return !text.empty() && text.front() != '/' && text != ".." && !text.starts_with("../");
    }
    if (folder == "/") {
        return text.size() > 1 && text.front() == '/';
    }
    return text.size() > folder.size() + 1 && text.starts_with(folder) &&
           text[folder.size()] == '/';
}

// Opens for reading what a path names where no component of it is a symbolic link: without
// waiting, so that a pipe put in the file's place meanwhile is never waited on, and as no
// controlling terminal. Invalid where the path holds a link, or the host has no such open.
OwnedDescriptor open_plain_file_without_links(const fs::path& path) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return OwnedDescriptor(
        static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

// True when every folder whose names a relative path's look-up read (the current folder and
// each one on the way) has been watched since before the look. Each folder not watched yet is
// watched from now on, so that the next look-up of the path may be kept.
bool watched_on_the_way(const fs::path& path, const detail::FolderWatch::Look& look) {
    const std::string& text = path.native();
    if (look.round == 0 || text.empty() || text.front() == '/') {
        return false;
    }
    detail::FolderWatch& watch = detail::folder_watch();
    bool watched = watch.watched_before(".", look);
    for (size_t end = text.find('/'); end != std::string::npos; end = text.find('/', end + 1)) {
        watched = watch.watched_before(fs::path(text.substr(0, end)), look) && watched;
    }
    return watched;
}

struct KeptLookUp {
    bool kept = false;  // else the path is looked up
    std::optional<FileHandle> handle;
};

// The kept answer for the path within the root in the look's round; a kept file is handed out
// from its start. Answers of other rounds are dropped (their files closed).
KeptLookUp open_kept(std::string_view dos_path, std::string_view dos_root,
                     const detail::FolderWatch::Look& look,
                     std::span<const FileIdentity> excluded) {
    std::erase_if(kept_answers,
                  [&](const KeptAnswer& kept) { return kept.key.round != look.round; });
    const auto kept =
        std::find_if(kept_answers.begin(), kept_answers.end(), [&](const KeptAnswer& answer) {
            return answer.key.dos_path == dos_path && answer.key.dos_root == dos_root;
        });
    if (kept == kept_answers.end()) {
        return {};
    }
    if (!kept->fd.valid()) {
        return {true, std::nullopt};
    }
    KeptAnswer answer = std::move(*kept);
    kept_answers.erase(kept);
    if (std::find(excluded.begin(), excluded.end(), answer.key.identity) != excluded.end()) {
        return {};
    }
    // Its size as it is now, for the first look at the size, as an open's own record tells it.
    const off_t size = ::lseek(answer.fd.get(), 0, SEEK_END);
    if (size < 0) {
        return {};
    }
    const FileHandle handle = lowest_free_handle();
    open_files.emplace(handle, OpenFile{std::move(answer.fd), std::move(answer.host_path), size,
                                        std::move(answer.key), off_t{0}});
    return {true, handle};
}

// open_file_within, the root's look-up kept on the current folder's look where one is given.
std::optional<FileHandle> open_within_root(std::string_view dos_path, std::string_view dos_root,
                                           std::span<const FileIdentity> excluded,
                                           const CurrentFolderLook* current) {
    // On a look at the current folder, what the quick way finds for a path of plain names is
    // kept while the host reports no change on its way; the look-up below is what it saves.
    detail::FolderWatch::Look look;
    if (current != nullptr && current->known && current->watch_round != 0 &&
        current->watch_round == detail::folder_watch().round() && detail::is_plain_path(dos_path) &&
        detail::is_plain_path(dos_root, true)) {
        look = {current->watch_round, current->watch_look};
        if (const KeptLookUp kept = open_kept(dos_path, dos_root, look, excluded); kept.kept) {
            return kept.handle;
        }
    }
    const auto keep_key = [&](const fs::path& host_path,
                              const FileIdentity& identity) -> std::optional<KeptOpenKey> {
        if (!watched_on_the_way(host_path, look)) {
            return std::nullopt;
        }
        return KeptOpenKey{std::string(dos_path), std::string(dos_root), look.round, identity};
    };
    detail::LastComponent root_last;
    const auto root = current != nullptr
                          ? detail::resolve_kept_folder(dos_root, root_last, *current)
                          : detail::resolve_host_path(dos_root, root_last);
    if (!root) {
        return std::nullopt;
    }
    detail::LazyRealFolder bound(*root);
    detail::LastComponent last;
    // A path below the root by plain names goes on from the root's look-up, which looked up the
    // same names the path's own would (a folder found by its exact name, no link); the rest is
    // looked up as usual.
    std::optional<fs::path> path;
    if (root_last.found == detail::LastComponent::Found::Exact &&
        S_ISDIR(root_last.status.st_mode)) {
        path = detail::resolve_below_folder(dos_path, dos_root, *root, last, &bound);
    }
    if (!path) {
        path = detail::resolve_host_path(dos_path, last, &bound);
    }
    if (!path || last.found == detail::LastComponent::Found::Missing) {
        if (path) {
            if (auto key = keep_key(*path, {})) {
                keep_answer(std::move(*key), OwnedDescriptor(), {});
            }
        }
        return std::nullopt;
    }
    const auto is_excluded = [&](const struct stat& status) {
        return std::find(excluded.begin(), excluded.end(), detail::identity_of(status)) !=
               excluded.end();
    };
    // A plain file found by its exact name below the root, opened with no link anywhere on its
    // way: what opens lies below the root by its path alone. An excluded file is known by its
    // record before anything is opened, and the file opened must be the one checked.
    if (last.found == detail::LastComponent::Found::Exact && S_ISREG(last.status.st_mode) &&
        lies_below_by_name(*path, *root)) {
        if (is_excluded(last.status)) {
            return std::nullopt;
        }
        OwnedDescriptor fd = open_plain_file_without_links(*path);
        struct stat opened {};
        // The open's no-wait flag is left on: once it is known to be the plain file, the host
        // reads it as it would without the flag (it has no effect on a regular file), so its
        // reads wait as a DOS read does without a call to clear it.
        if (fd.valid() && ::fstat(fd.get(), &opened) == 0 && same_file(opened, last.status)) {
            auto keep = keep_key(*path, detail::identity_of(opened));
            const FileHandle handle = lowest_free_handle();
            open_files.emplace(handle, OpenFile{std::move(fd), std::move(*path), opened.st_size,
                                                std::move(keep), std::nullopt});
            return handle;
        }
    }
    const auto& real_root = bound.real();
    if (!real_root) {
        return std::nullopt;
    }
    // A hold on what the path names, every link followed, that opens nothing: a pipe is never
    // waited on and a file that may not be read is never opened.
    OwnedDescriptor place(::open(path->c_str(), O_PATH | O_CLOEXEC));
    struct stat held {};
    if (!place.valid() || ::fstat(place.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        is_excluded(held)) {
        return std::nullopt;
    }
    const auto real = detail::real_path_of(place.get(), *path);
    if (!real || !detail::lies_inside(*real, *real_root)) {
        return std::nullopt;
    }
    OwnedDescriptor fd = open_held_file(place, held, *path);
    if (!fd.valid()) {
        return std::nullopt;
    }
    return detail::adopt_open_file(std::move(fd), *path);
}

}  // namespace

std::optional<FileHandle> open_file_within(std::string_view dos_path, std::string_view dos_root,
                                           std::span<const FileIdentity> excluded) {
    return open_within_root(dos_path, dos_root, excluded, nullptr);
}

std::optional<FileHandle> open_file_within(std::string_view dos_path, std::string_view dos_root,
                                           std::span<const FileIdentity> excluded,
                                           const CurrentFolderLook& current) {
    return open_within_root(dos_path, dos_root, excluded, &current);
}

size_t read_file(FileHandle handle, std::span<std::byte> buffer) {
    const auto file = open_files.find(handle);
    if (file == open_files.end()) {
        return 0;
    }
    const int fd = file->second.fd.get();
    std::optional<off_t>& place = file->second.read_from;
    // Fill the buffer unless the end comes first: callers take a short read as the end.
    size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got =
            place ? ::pread(fd, buffer.data() + done, buffer.size() - done, *place + off_t(done))
                  : ::read(fd, buffer.data() + done, buffer.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    if (place) {
        *place += static_cast<off_t>(done);
    }
    return done;
}

size_t write_file_part(FileHandle handle, std::span<const std::byte> data) {
    const int fd = host_fd(handle);
    if (fd < 0) {
        return 0;
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            break;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}

size_t write_file_part(FileHandle handle, std::string_view data) {
    return write_file_part(handle, std::as_bytes(std::span(data.data(), data.size())));
}

bool write_file(FileHandle handle, std::span<const std::byte> data) {
    return host_fd(handle) >= 0 && write_file_part(handle, data) == data.size();
}

bool write_file(FileHandle handle, std::string_view data) {
    return write_file(handle, std::as_bytes(std::span(data.data(), data.size())));
}

std::optional<uint32_t> file_size(FileHandle handle) {
    const auto file = open_files.find(handle);
    if (file != open_files.end() && file->second.size_at_open) {
        return dos_size(*std::exchange(file->second.size_at_open, std::nullopt));
    }
    const int fd = host_fd(handle);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        return std::nullopt;
    }
    return dos_size(status.st_size);
}

std::optional<FileIdentity> file_identity(FileHandle handle) {
    const int fd = host_fd(handle);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        return std::nullopt;
    }
    return detail::identity_of(status);
}

std::optional<FileIdentity> file_identity(std::string_view dos_path) {
    detail::LastComponent last;
    const auto path = detail::resolve_host_path(dos_path, last);
    if (!path || last.found == detail::LastComponent::Found::Missing) {
        return std::nullopt;
    }
    // The look-up has the record already unless the name is a link to follow.
    struct stat status = last.status;
    if ((last.found != detail::LastComponent::Found::Exact || S_ISLNK(status.st_mode)) &&
        ::stat(path->c_str(), &status) != 0) {
        return std::nullopt;
    }
    return detail::identity_of(status);
}

bool file_stays_within(FileHandle handle, std::string_view dos_root) {
    const OpenFile* file = open_file_of(handle);
    const auto root = host_path(dos_root);
    if (file == nullptr || !root) {
        return false;
    }
    const auto real_file = detail::real_path_of(file->fd.get(), file->host_path);
    const auto real_root = real_file ? detail::real_folder_path(*root) : std::nullopt;
    return real_root && detail::lies_inside(*real_file, *real_root);
}

void close_file(FileHandle handle) {
    const auto file = open_files.find(handle);
    if (file == open_files.end()) {
        return;
    }
    if (file->second.kept_as) {
        keep_answer(std::move(*file->second.kept_as), std::move(file->second.fd),
                    std::move(file->second.host_path));
    }
    open_files.erase(file);
}

void close_all_files() {
    open_files.clear();
    kept_answers.clear();
    detail::folder_watch().reset();
}

bool delete_file(std::string_view dos_path) {
    const auto path = host_path(dos_path);
    return path && ::unlink(path->c_str()) == 0;
}

bool commit_file(FileHandle handle) {
    const int fd = host_fd(handle);
    return fd >= 0 && ::fsync(fd) == 0;
}

bool copy_access_rights(std::string_view model_dos_path, FileHandle handle) {
    const int fd = host_fd(handle);
    const auto model = host_path(model_dos_path);
    struct stat status {};
    return fd >= 0 && model && ::stat(model->c_str(), &status) == 0 &&
           ::fchmod(fd, status.st_mode & 07777) == 0;
}

bool replace_file(std::string_view source_dos_path, std::string_view target_dos_path) {
    const auto source = host_path(source_dos_path);
    const auto target = host_path(target_dos_path);
    struct stat status {};
    if (!source || !target || source->parent_path() != target->parent_path() ||
        ::lstat(source->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    if (::lstat(target->c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return false;
    }
    if (::rename(source->c_str(), target->c_str()) != 0) {
        return false;
    }
    const fs::path folder = target->has_parent_path() ? target->parent_path() : fs::path(".");
    const OwnedDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder_fd.valid() && ::fsync(folder_fd.get()) == 0;
}

bool is_directory(std::string_view dos_path) {
    const auto path = dos_path.empty() ? std::optional<fs::path>(".") : host_path(dos_path);
    struct stat status {};
    return path && ::stat(path->c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

File::File(std::string_view dos_path, OpenMode mode) : handle_(open_file(dos_path, mode)) {}

File File::open_within(std::string_view dos_path, std::string_view dos_root,
                       std::span<const FileIdentity> excluded) {
    File file;
    file.handle_ = open_file_within(dos_path, dos_root, excluded);
    return file;
}

File File::open_within(std::string_view dos_path, std::string_view dos_root,
                       std::span<const FileIdentity> excluded, const CurrentFolderLook& current) {
    File file;
    file.handle_ = open_file_within(dos_path, dos_root, excluded, current);
    return file;
}

File::~File() {
    close();
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, std::nullopt);
    }
    return *this;
}

size_t File::read(std::span<std::byte> buffer) {
    return handle_ ? read_file(*handle_, buffer) : 0;
}

bool File::write(std::string_view data) {
    return handle_ && write_file(*handle_, data);
}

std::optional<uint32_t> File::size() {
    return handle_ ? file_size(*handle_) : std::nullopt;
}

std::optional<FileIdentity> File::identity() const {
    return handle_ ? file_identity(*handle_) : std::nullopt;
}

bool File::stays_within(std::string_view dos_root) const {
    return handle_ && file_stays_within(*handle_, dos_root);
}

void File::close() {
    if (handle_) {
        close_file(*handle_);
        handle_.reset();
    }
}

// "*" takes any run of characters (dots too) and "?" exactly one. A pattern that ends in ".*"
// also takes a name without that dot, so "*.*" matches every name and "README.*" matches
// README.
bool wildcard_match(std::string_view pattern, std::string_view name) {
    if (pattern.size() >= 2 && pattern.ends_with(".*") &&
        wildcard_match(pattern.substr(0, pattern.size() - 2), name)) {
        return true;
    }
    // Iterative glob with one backtrack point: the last "*" seen.
    size_t p = 0;
    size_t n = 0;
    size_t star = std::string_view::npos;
    size_t star_name = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_name = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || detail::ascii_upper(pattern[p]) ==
                                                                   detail::ascii_upper(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++star_name;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::vector<DirectoryEntry> detail::search_folder(int folder_fd, std::string_view name_pattern,
                                                  uint8_t attributes) {
    std::vector<DirectoryEntry> entries;
    // The folder's names are read through a descriptor of their own, opened through folder_fd,
    // which may be a hold that reads nothing.
    OwnedDescriptor reading(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = reading.valid() ? ::fdopendir(reading.get()) : nullptr;
    if (listing == nullptr) {
        return entries;
    }
    reading.release();
    while (const dirent* found_entry = ::readdir(listing)) {
        std::string name = found_entry->d_name;
        if (name == "." || name == ".." || !wildcard_match(name_pattern, name)) {
            continue;
        }
        struct stat status {};
        // A link that leads nowhere names nothing; pipes, sockets and devices are no DOS files.
        if (::fstatat(folder_fd, name.c_str(), &status, 0) != 0 ||
            !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
            continue;
        }
        uint8_t found = 0;
        if (name.front() == '.') {
            found |= attribute::HIDDEN;
        }
        if (S_ISDIR(status.st_mode)) {
            found |= attribute::DIRECTORY;
        }
        // Left out unless asked for: every special attribute the entry has must be asked.
        const uint8_t special = found & (attribute::HIDDEN | attribute::DIRECTORY);
        if ((special & attributes) != special) {
            continue;
        }
        if ((status.st_mode & S_IWUSR) == 0 || ::faccessat(folder_fd, name.c_str(), W_OK, 0) != 0) {
            found |= attribute::READ_ONLY;
        }
        const bool regular = S_ISREG(status.st_mode);
        const uint32_t size = regular ? dos_size(status.st_size) : 0;
        const bool beyond = regular && static_cast<uintmax_t>(status.st_size) >
                                           std::numeric_limits<uint32_t>::max();
        entries.push_back(DirectoryEntry{std::move(name), found, size, beyond});
    }
    ::closedir(listing);
    // The host lists a folder in no set order; the search returns names in byte order.
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

bool DirectorySearch::find_first(std::string_view pattern, uint8_t attributes) {
    entries_.clear();
    index_ = 0;
    if (detail::has_control_byte(pattern)) {
        return false;
    }
    const auto [directory_part, name_pattern] = detail::split_directory(pattern);
    const auto folder = detail::host_directory(directory_part);
    if (!folder || name_pattern.empty()) {
        return false;
    }
    const OwnedDescriptor folder_fd(::open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.valid()) {
        entries_ = detail::search_folder(folder_fd.get(), name_pattern, attributes);
    }
    return !entries_.empty();
}

bool DirectorySearch::find_first(const HeldDirectory& directory, std::string_view name_pattern,
                                 uint8_t attributes) {
    entries_.clear();
    index_ = 0;
    if (directory.is_open() && !name_pattern.empty() && !detail::has_control_byte(name_pattern)) {
        entries_ = detail::search_folder(directory.fd_, name_pattern, attributes);
    }
    return !entries_.empty();
}

bool DirectorySearch::find_next() {
    if (index_ + 1 >= entries_.size()) {
        return false;
    }
    ++index_;
    return true;
}

}  // namespace pc::dos
