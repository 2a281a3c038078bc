// DOS paths to host paths.
//
// "." and ".." are settled on the text first, as DOS does, so a ".." never follows a host
// symbolic link back out; a ".." above a drive's root names nothing (DOS has no folder
// there), one above the host's root stays at the root, and leading ".." of a relative path
// climb from the current directory. Then each remaining component is looked up in the folder
// reached so far, without regard to case.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>
#include <vector>

#include "pc/dos_files.h"
#include "pc/dos_internal.h"
#include "pc/text_case.h"

namespace fs = std::filesystem;

namespace pc::dos {

namespace detail {

namespace {

std::map<char, fs::path> drive_table;

struct PathStart {
    fs::path base;  // empty: the current directory
    enum class Kind {
        Relative,   // leading ".." climb from the current directory
        DriveRoot,  // ".." may not climb above the drive's folder
        HostRoot,   // ".." at "/" stays there
    } kind;
    std::string_view rest;
};

std::optional<PathStart> path_start(std::string_view dos_path) {
    if (dos_path.size() >= 2 && dos_path[1] == ':') {
        const char letter = ascii_upper(dos_path[0]);
        const auto drive = drive_table.find(letter);
        if (drive == drive_table.end()) {
            return std::nullopt;
        }
        return PathStart{drive->second, PathStart::Kind::DriveRoot, dos_path.substr(2)};
    }
    if (!dos_path.empty() && is_separator(dos_path.front())) {
        return PathStart{fs::path("/"), PathStart::Kind::HostRoot, dos_path};
    }
    return PathStart{fs::path(), PathStart::Kind::Relative, dos_path};
}

// The components of the rest of a path with "." dropped and ".." settled.
struct Components {
    size_t climbs = 0;  // leading ".." of a relative path
    std::vector<std::string_view> names;
};

std::optional<Components> settle_dots(const PathStart& start) {
    Components result;
    std::string_view rest = start.rest;
    while (!rest.empty()) {
        const auto end = std::find_if(rest.begin(), rest.end(), is_separator);
        const std::string_view piece(rest.begin(), end);
        rest.remove_prefix(std::min(rest.size(), piece.size() + 1));
        if (piece.empty() || piece == ".") {
            continue;  // doubled separators are one
        }
        if (piece != "..") {
            result.names.push_back(piece);
        } else if (!result.names.empty()) {
            result.names.pop_back();
        } else if (start.kind == PathStart::Kind::Relative) {
            ++result.climbs;
        } else if (start.kind == PathStart::Kind::DriveRoot) {
            return std::nullopt;
        }
    }
    return result;
}

}  // namespace

void set_drives(const std::map<char, std::string>& drives) {
    drive_table.clear();
    for (const auto& [letter, folder] : drives) {
        const char upper = ascii_upper(letter);
        if (upper >= 'A' && upper <= 'Z' && !folder.empty()) {
            drive_table[upper] = fs::path(folder);
        }
    }
}

void clear_drives() {
    drive_table.clear();
}

bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

namespace {

// The names of a folder, kept from one read of it to the next. A folder's change times move
// whenever an entry is added, removed or renamed, so while they stand the names do too. The host
// stamps those times from a clock that may lag the real one by a timer tick; names read within
// that lag of the last change are not trusted again, so a change in the same tick is not missed.
struct FolderNames {
    fs::path folder;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
    timespec read_at{};
    std::vector<std::string> names;
};

constexpr size_t KEPT_FOLDERS = 8;
constexpr auto TIMESTAMP_LAG = std::chrono::milliseconds(50);

std::array<FolderNames, KEPT_FOLDERS> kept_folders;
size_t next_kept_folder = 0;

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::chrono::nanoseconds as_duration(const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

bool read_well_after(const timespec& read_at, const timespec& change) {
    return as_duration(read_at) - as_duration(change) > TIMESTAMP_LAG;
}

// Every name in a folder ("." and ".." aside); empty when it cannot be read.
std::vector<std::string> read_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

const std::vector<std::string>& folder_names(const fs::path& folder) {
    static const std::vector<std::string> none;
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return none;
    }
    for (FolderNames& kept : kept_folders) {
        if (kept.folder == folder && kept.device == status.st_dev && kept.inode == status.st_ino &&
            same_time(kept.modified, status.st_mtim) && same_time(kept.changed, status.st_ctim) &&
            read_well_after(kept.read_at, status.st_mtim) &&
            read_well_after(kept.read_at, status.st_ctim)) {
            return kept.names;
        }
    }
    FolderNames& slot = kept_folders[next_kept_folder];
    next_kept_folder = (next_kept_folder + 1) % KEPT_FOLDERS;
    // The time is taken before the read, so that a change during the read is never trusted away.
    ::clock_gettime(CLOCK_REALTIME, &slot.read_at);
    slot.folder = folder;
    slot.device = status.st_dev;
    slot.inode = status.st_ino;
    slot.modified = status.st_mtim;
    slot.changed = status.st_ctim;
    slot.names = read_names(folder);
    return slot.names;
}

}  // namespace

std::optional<std::string> match_in_folder(const fs::path& folder, std::string_view name,
                                           bool want_folder, struct stat* exact_status,
                                           const fs::path* within) {
    const fs::path here = folder.empty() ? fs::path(".") : folder;
    struct stat status {};
    if (::lstat((here / name).c_str(), &status) == 0) {
        if (exact_status != nullptr) {
            *exact_status = status;
        }
        return std::string(name);
    }
    if (within != nullptr) {
        const auto real = real_folder_path(here);
        if (!real || !(lies_inside(*real, *within) || lies_inside(*within, *real))) {
            return std::nullopt;
        }
    }
    std::optional<std::string> best;
    bool best_is_folder = false;
    for (const std::string& candidate : folder_names(here)) {
        if (!pc::equal_ignoring_case(candidate, name)) {
            continue;
        }
        struct stat kind {};
        const bool is_folder =
            want_folder && ::stat((here / candidate).c_str(), &kind) == 0 && S_ISDIR(kind.st_mode);
        if (!best || (is_folder && !best_is_folder) ||
            (is_folder == best_is_folder && candidate < *best)) {
            best = candidate;
            best_is_folder = is_folder;
        }
    }
    return best;
}

namespace {

// The host's record of an open descriptor names its file with every link followed: one look-up
// instead of one per component. Empty when the host keeps no such record.
std::optional<fs::path> recorded_path_of(int fd) {
    std::array<char, PATH_MAX + 1> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size() || target[0] != '/') {
        return std::nullopt;
    }
    return fs::path(std::string(target.data(), static_cast<size_t>(length)));
}

}  // namespace

std::optional<fs::path> real_host_path(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    return real_path_of(fd.get(), path);
}

std::optional<fs::path> real_path_of(int fd, const fs::path& opened_as) {
    if (auto recorded = recorded_path_of(fd)) {
        return recorded;
    }
    // No record to read: the path it was opened by, walked link by link.
    std::error_code error;
    fs::path real = fs::canonical(opened_as, error);
    if (error) {
        return std::nullopt;
    }
    return real;
}

namespace {

struct KeptRealFolder {
    fs::path folder;
    fs::path real;
    dev_t device = 0;
    ino_t inode = 0;
};
constexpr size_t KEPT_REAL_FOLDERS = 8;
std::array<KeptRealFolder, KEPT_REAL_FOLDERS> kept_real_folders;
size_t next_kept_real_folder = 0;

}  // namespace

std::optional<fs::path> real_folder_path(const fs::path& folder) {
    // A folder has one place: while the path and the kept real path both lead to it, the real
    // path stands, however the links on the way changed.
    struct stat at_path {};
    if (::stat(folder.c_str(), &at_path) != 0 || !S_ISDIR(at_path.st_mode)) {
        return std::nullopt;
    }
    struct stat at_real {};
    for (const KeptRealFolder& kept : kept_real_folders) {
        if (kept.folder == folder && kept.device == at_path.st_dev &&
            kept.inode == at_path.st_ino && ::stat(kept.real.c_str(), &at_real) == 0 &&
            at_real.st_dev == at_path.st_dev && at_real.st_ino == at_path.st_ino) {
            return kept.real;
        }
    }
    auto real = real_host_path(folder);
    if (!real || ::stat(real->c_str(), &at_real) != 0 || at_real.st_dev != at_path.st_dev ||
        at_real.st_ino != at_path.st_ino) {
        return real;
    }
    kept_real_folders[next_kept_real_folder] = {folder, *real, at_path.st_dev, at_path.st_ino};
    next_kept_real_folder = (next_kept_real_folder + 1) % KEPT_REAL_FOLDERS;
    return real;
}

bool lies_inside(const fs::path& real_path, const fs::path& real_root) {
    // Whole components, so /srv/web2 is not inside /srv/web.
    auto p = real_path.begin();
    for (auto r = real_root.begin(); r != real_root.end(); ++r, ++p) {
        if (p == real_path.end() || *p != *r) {
            return false;
        }
    }
    return true;
}

std::optional<fs::path> host_directory(std::string_view dos_directory) {
    if (dos_directory.empty()) {
        return fs::path(".");
    }
    return host_path(dos_directory);
}

std::pair<std::string_view, std::string_view> split_directory(std::string_view dos_path) {
    const auto last = dos_path.find_last_of("\\/");
    if (last != std::string_view::npos) {
        return {dos_path.substr(0, last + 1), dos_path.substr(last + 1)};
    }
    if (dos_path.size() >= 2 && dos_path[1] == ':') {
        return {dos_path.substr(0, 2), dos_path.substr(2)};
    }
    return {std::string_view(), dos_path};
}

}  // namespace detail

std::optional<fs::path> host_path(std::string_view dos_path) {
    detail::LastComponent last;
    return detail::resolve_host_path(dos_path, last);
}

std::optional<fs::path> detail::resolve_host_path(std::string_view dos_path, LastComponent& last,
                                                  const fs::path* within) {
    last = LastComponent{};
    if (dos_path.empty() || has_control_byte(dos_path)) {
        return std::nullopt;
    }
    const auto start = path_start(dos_path);
    if (!start) {
        return std::nullopt;
    }
    const auto components = settle_dots(*start);
    if (!components) {
        return std::nullopt;
    }
    fs::path result = start->base;
    for (size_t i = 0; i < components->climbs; ++i) {
        result /= "..";
    }
    // A component with more after it (or a final separator) has to be a folder.
    const bool folder_at_end = is_separator(dos_path.back());
    for (size_t i = 0; i < components->names.size(); ++i) {
        const std::string_view name = components->names[i];
        const bool is_last = i + 1 == components->names.size();
        const bool want_folder = folder_at_end || !is_last;
        const auto found =
            match_in_folder(result, name, want_folder, is_last ? &last.status : nullptr, within);
        if (is_last) {
            // The record is written only when the exact name was there.
            last.found = !found                     ? LastComponent::Found::Missing
                         : last.status.st_mode != 0 ? LastComponent::Found::Exact
                                                    : LastComponent::Found::Unknown;
        }
        result /= found.value_or(std::string(name));
    }
    if (result.empty()) {
        result = ".";
    }
    // A final separator keeps its meaning on the host: the path must name a folder.
    if (folder_at_end && !components->names.empty()) {
        result /= "";
    }
    return result;
}

namespace {

// What a name in the current directory was found to be, kept with the folder's record at the
// time. A name is moved, removed or made only by a change of its folder, which moves the folder's
// change times; a plain file on the folder's own device (no link, nothing mounted on it) stays
// the file it is meanwhile. Names read within the host's time-stamp lag of the last change are
// not trusted again, as with kept folder names.
struct KeptIdentity {
    std::string dos_path;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
    timespec read_at{};
    std::optional<FileIdentity> identity;
};

constexpr size_t KEPT_IDENTITIES = 8;
std::array<KeptIdentity, KEPT_IDENTITIES> kept_identities;
size_t next_kept_identity = 0;

bool folder_unchanged(const KeptIdentity& kept, const struct stat& folder) {
    return kept.device == folder.st_dev && kept.inode == folder.st_ino &&
           detail::same_time(kept.modified, folder.st_mtim) &&
           detail::same_time(kept.changed, folder.st_ctim) &&
           detail::read_well_after(kept.read_at, folder.st_mtim) &&
           detail::read_well_after(kept.read_at, folder.st_ctim);
}

std::optional<FileIdentity> identity_in_current_folder(std::string_view dos_path,
                                                       const struct stat& folder) {
    for (const KeptIdentity& kept : kept_identities) {
        if (kept.dos_path == dos_path && folder_unchanged(kept, folder)) {
            return kept.identity;
        }
    }
    timespec read_at{};
    ::clock_gettime(CLOCK_REALTIME, &read_at);
    const auto path = host_path(dos_path);
    struct stat status {};
    if (path && ::lstat(path->c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode) || status.st_dev != folder.st_dev) {
            return file_identity(dos_path);  // looked up afresh every time
        }
    } else if (path && errno != ENOENT) {
        return file_identity(dos_path);
    }
    const std::optional<FileIdentity> identity =
        S_ISREG(status.st_mode) ? std::optional(FileIdentity{static_cast<uint64_t>(status.st_dev),
                                                             static_cast<uint64_t>(status.st_ino)})
                                : std::nullopt;
    kept_identities[next_kept_identity] = {
        std::string(dos_path), folder.st_dev, folder.st_ino, folder.st_mtim,
        folder.st_ctim,        read_at,       identity};
    next_kept_identity = (next_kept_identity + 1) % KEPT_IDENTITIES;
    return identity;
}

}  // namespace

std::vector<FileIdentity> file_identities(std::span<const std::string_view> dos_paths) {
    std::vector<FileIdentity> identities;
    struct stat current {};
    const bool current_known = ::stat(".", &current) == 0;
    for (const std::string_view dos_path : dos_paths) {
        // Only a plain name in the current directory is kept: the folders on another path's way
        // could change which folder it leads to.
        const bool plain_name = !dos_path.empty() && !detail::has_control_byte(dos_path) &&
                                detail::split_directory(dos_path).first.empty() &&
                                dos_path != "." && dos_path != "..";
        const auto identity = current_known && plain_name
                                  ? identity_in_current_folder(dos_path, current)
                                  : file_identity(dos_path);
        if (identity) {
            identities.push_back(*identity);
        }
    }
    return identities;
}

bool path_stays_within(std::string_view dos_path, std::string_view dos_root) {
    using namespace detail;
    const auto root = host_path(dos_root);
    const auto real_root = root ? real_folder_path(*root) : std::nullopt;
    if (!real_root) {
        return false;
    }
    // The path's look-up reads no folder's names outside the root (but on the way to it).
    LastComponent last;
    const auto path = resolve_host_path(dos_path, last, &*real_root);
    const auto real_path = path ? real_host_path(*path) : std::nullopt;
    return real_path && lies_inside(*real_path, *real_root);
}

}  // namespace pc::dos
