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
#include <span>
#include <system_error>
#include <vector>

#include "pc/dos_files.h"
#include "pc/dos_internal.h"
#include "pc/folder_watch.h"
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

void append_component(std::string& path, std::string_view name) {
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += name;
}

bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

namespace {

// A folder's record at the time something in it was read. A folder's change times move whenever
// an entry is added, removed or renamed, so while they stand what was read of its entries does
// too. The host stamps those times from a clock that may lag the real one by a timer tick; what
// was read within that lag of the last change is not trusted again, so a change in the same tick
// is not missed.
struct FolderStamp {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
    timespec read_at{};

    // Taken before the read, so that a change during the read is never trusted away.
    static FolderStamp before_reading(const struct stat& folder);
    bool unchanged(const struct stat& folder) const;
};

constexpr auto TIMESTAMP_LAG = std::chrono::milliseconds(50);

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::chrono::nanoseconds as_duration(const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

bool read_well_after(const timespec& read_at, const timespec& change) {
    return as_duration(read_at) - as_duration(change) > TIMESTAMP_LAG;
}

FolderStamp FolderStamp::before_reading(const struct stat& folder) {
    FolderStamp stamp{folder.st_dev, folder.st_ino, folder.st_mtim, folder.st_ctim, {}};
    ::clock_gettime(CLOCK_REALTIME, &stamp.read_at);
    return stamp;
}

bool FolderStamp::unchanged(const struct stat& folder) const {
    return device == folder.st_dev && inode == folder.st_ino &&
           same_time(modified, folder.st_mtim) && same_time(changed, folder.st_ctim) &&
           read_well_after(read_at, folder.st_mtim) && read_well_after(read_at, folder.st_ctim);
}

// The last few answers of one kind, the oldest written over first.
template <typename Entry, size_t COUNT>
class KeptAnswers {
  public:
    template <typename Matches>
    const Entry* find(Matches matches) const {
        const auto found = std::find_if(entries_.begin(), entries_.end(), matches);
        return found != entries_.end() ? &*found : nullptr;
    }
    Entry& keep(Entry entry) {
        Entry& slot = entries_[next_];
        slot = std::move(entry);
        next_ = (next_ + 1) % COUNT;
        return slot;
    }

  private:
    std::array<Entry, COUNT> entries_{};
    size_t next_ = 0;
};

// The names of a folder, kept from one read of it to the next.
struct FolderNames {
    fs::path folder;
    FolderStamp stamp;
    std::vector<std::string> names;
};

KeptAnswers<FolderNames, 8> kept_folders;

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
    const FolderNames* kept = kept_folders.find([&](const FolderNames& entry) {
        return entry.folder == folder && entry.stamp.unchanged(status);
    });
    if (kept != nullptr) {
        return kept->names;
    }
    const FolderStamp stamp = FolderStamp::before_reading(status);
    return kept_folders.keep({folder, stamp, read_names(folder)}).names;
}

}  // namespace

std::optional<std::string> match_in_folder(std::string_view folder, std::string_view name,
                                           bool want_folder, struct stat* exact_status,
                                           LazyRealFolder* within) {
    std::string exact(folder.empty() ? std::string_view(".") : folder);
    append_component(exact, name);
    struct stat status {};
    if (::lstat(exact.c_str(), &status) == 0) {
        if (exact_status != nullptr) {
            *exact_status = status;
        }
        return std::string(name);
    }
    const fs::path here = folder.empty() ? fs::path(".") : fs::path(folder);
    if (within != nullptr && !within->is_named_by(here)) {
        const auto& root = within->real();
        const auto real = root ? real_folder_path(here) : std::nullopt;
        if (!real || !(lies_inside(*real, *root) || lies_inside(*root, *real))) {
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
    OwnedDescriptor fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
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
KeptAnswers<KeptRealFolder, 8> kept_real_folders;

}  // namespace

std::optional<fs::path> real_folder_path(const fs::path& folder) {
    // A folder has one place: while the path and the kept real path both lead to it, the real
    // path stands, however the links on the way changed.
    struct stat at_path {};
    if (::stat(folder.c_str(), &at_path) != 0 || !S_ISDIR(at_path.st_mode)) {
        return std::nullopt;
    }
    struct stat at_real {};
    const KeptRealFolder* kept = kept_real_folders.find([&](const KeptRealFolder& entry) {
        return entry.folder == folder && entry.device == at_path.st_dev &&
               entry.inode == at_path.st_ino && ::stat(entry.real.c_str(), &at_real) == 0 &&
               at_real.st_dev == at_path.st_dev && at_real.st_ino == at_path.st_ino;
    });
    if (kept != nullptr) {
        return kept->real;
    }
    auto real = real_host_path(folder);
    if (!real || ::stat(real->c_str(), &at_real) != 0 || at_real.st_dev != at_path.st_dev ||
        at_real.st_ino != at_path.st_ino) {
        return real;
    }
    kept_real_folders.keep({folder, *real, at_path.st_dev, at_path.st_ino});
    return real;
}

const std::optional<fs::path>& LazyRealFolder::real() {
    if (!looked_up_) {
        real_ = real_folder_path(folder_);
        looked_up_ = true;
    }
    return real_;
}

bool LazyRealFolder::is_named_by(const fs::path& path) const {
    const auto without_final_separator = [](std::string_view text) {
        while (text.size() > 1 && text.back() == '/') {
            text.remove_suffix(1);
        }
        return text;
    };
    return without_final_separator(path.native()) == without_final_separator(folder_.native());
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

namespace {

// Each name matched in the folder that result names so far and appended to it; a name with more
// after it (or the last one too, with last_is_folder) has to be a folder. The last name's record
// goes into last.
void append_matched_names(std::string& result, std::span<const std::string_view> names,
                          bool last_is_folder, detail::LastComponent& last,
                          detail::LazyRealFolder* within) {
    using detail::LastComponent;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = names[i];
        const bool is_last = i + 1 == names.size();
        const auto found =
            detail::match_in_folder(std::string_view(result), name, last_is_folder || !is_last,
                                    is_last ? &last.status : nullptr, within);
        if (is_last) {
            // The record is written only when the exact name was there.
            last.found = !found                     ? LastComponent::Found::Missing
                         : last.status.st_mode != 0 ? LastComponent::Found::Exact
                                                    : LastComponent::Found::Unknown;
        }
        detail::append_component(result, found ? std::string_view(*found) : name);
    }
}

}  // namespace

std::optional<fs::path> host_path(std::string_view dos_path) {
    detail::LastComponent last;
    return detail::resolve_host_path(dos_path, last);
}

std::optional<fs::path> detail::resolve_host_path(std::string_view dos_path, LastComponent& last,
                                                  LazyRealFolder* within) {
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
    // Joined as text, as host paths join, and made a path once.
    std::string result = start->base.native();
    for (size_t i = 0; i < components->climbs; ++i) {
        append_component(result, "..");
    }
    // A component with more after it (or a final separator) has to be a folder.
    const bool folder_at_end = is_separator(dos_path.back());
    append_matched_names(result, components->names, folder_at_end, last, within);
    if (result.empty()) {
        result.push_back('.');
    }
    // A final separator keeps its meaning on the host: the path must name a folder.
    if (folder_at_end && !components->names.empty()) {
        append_component(result, "");
    }
    return fs::path(std::move(result));
}

namespace {

// What a relative path of plain names was found to be, kept with the record of each folder the
// look-up read, the current directory first. A name is moved, removed or made only by a change of
// its folder, which moves the folder's change times; a folder reached by its exact name, itself no
// link and on the current directory's device (nothing mounted on it), stays the folder it is
// meanwhile, and so does a plain file on its folder's device. So while every folder on the way
// reads unchanged, the answer stands: the file, or nothing when a name on the way is missing in
// every case. Names read within the host's time-stamp lag of the last change are not trusted
// again, as with kept folder names.
struct FolderOnTheWay {
    fs::path path;
    detail::FolderStamp stamp;
};

struct KeptIdentity {
    std::string dos_path;
    std::vector<FolderOnTheWay> folders;
    std::optional<FileIdentity> identity;
};

detail::KeptAnswers<KeptIdentity, 8> kept_identities;

// What a relative folder path of plain names was found to be, kept in the same way: the host path
// and the folder's record.
struct KeptFolder {
    std::string dos_path;
    std::vector<FolderOnTheWay> folders;
    fs::path path;
    struct stat record {};
};

detail::KeptAnswers<KeptFolder, 4> kept_folder_paths;

// The records of the folders on the kept ways that one question looked at: several answers on
// the same way (two files of one folder) read each folder once, as if looked at together.
class FolderLooks {
  public:
    // The folder's record, or nothing where it is no folder of its own (missing, a link).
    const struct stat* look(const fs::path& folder) {
        for (const Looked& looked : looked_) {
            if (looked.path == folder) {
                return looked.is_folder ? &looked.record : nullptr;
            }
        }
        Looked& looked = looked_.emplace_back();
        looked.path = folder;
        looked.is_folder =
            ::lstat(folder.c_str(), &looked.record) == 0 && S_ISDIR(looked.record.st_mode);
        return looked.is_folder ? &looked.record : nullptr;
    }

  private:
    struct Looked {
        fs::path path;
        struct stat record {};
        bool is_folder = false;
    };
    std::vector<Looked> looked_;
};

bool still_stands(const std::vector<FolderOnTheWay>& folders, const struct stat& current,
                  FolderLooks& looks) {
    if (!folders.front().stamp.unchanged(current)) {
        return false;
    }
    for (size_t i = 1; i < folders.size(); ++i) {
        const struct stat* status = looks.look(folders[i].path);
        if (status == nullptr || !folders[i].stamp.unchanged(*status)) {
            return false;
        }
    }
    return true;
}

bool still_stands(const std::vector<FolderOnTheWay>& folders, const struct stat& current) {
    FolderLooks looks;
    return still_stands(folders, current, looks);
}

struct stat record_of(const CurrentFolderLook& look) {
    struct stat record {};
    record.st_dev = static_cast<dev_t>(look.device);
    record.st_ino = static_cast<ino_t>(look.inode);
    record.st_mtim.tv_sec = static_cast<time_t>(look.modified_seconds);
    record.st_mtim.tv_nsec = static_cast<long>(look.modified_nanoseconds);
    record.st_ctim.tv_sec = static_cast<time_t>(look.changed_seconds);
    record.st_ctim.tv_nsec = static_cast<long>(look.changed_nanoseconds);
    return record;
}

}  // namespace

bool detail::is_plain_path(std::string_view dos_path, bool final_separator) {
    if (final_separator && !dos_path.empty() && is_separator(dos_path.back())) {
        dos_path.remove_suffix(1);
    }
    if (dos_path.empty() || has_control_byte(dos_path) || is_separator(dos_path.front()) ||
        is_separator(dos_path.back()) || dos_path.find(':') != std::string_view::npos) {
        return false;
    }
    while (!dos_path.empty()) {
        const auto end = std::find_if(dos_path.begin(), dos_path.end(), is_separator);
        const std::string_view name(dos_path.begin(), end);
        if (name.empty() || name == "." || name == "..") {
            return false;
        }
        dos_path.remove_prefix(std::min(dos_path.size(), name.size() + 1));
    }
    return true;
}

namespace {

// The names of a relative path that can be kept: no drive, no folder above, no "." or "..", no
// empty name; empty when it is none such.
std::optional<std::vector<std::string_view>> plain_names(std::string_view dos_path) {
    if (!detail::is_plain_path(dos_path)) {
        return std::nullopt;
    }
    std::vector<std::string_view> names;
    while (!dos_path.empty()) {
        const auto end = std::find_if(dos_path.begin(), dos_path.end(), detail::is_separator);
        names.emplace_back(dos_path.begin(), end);
        dos_path.remove_prefix(std::min(dos_path.size(), names.back().size() + 1));
    }
    return names;
}

}  // namespace

std::optional<fs::path> detail::resolve_below_folder(std::string_view dos_path,
                                                     std::string_view dos_folder,
                                                     const fs::path& folder, LastComponent& last,
                                                     LazyRealFolder* within) {
    last = LastComponent{};
    if (dos_folder.empty() || !dos_path.starts_with(dos_folder)) {
        return std::nullopt;
    }
    size_t rest = dos_folder.size();
    if (!is_separator(dos_folder.back())) {
        if (rest >= dos_path.size() || !is_separator(dos_path[rest])) {
            return std::nullopt;
        }
        ++rest;
    }
    const auto names = plain_names(dos_path.substr(rest));
    if (!names) {
        return std::nullopt;
    }
    std::string result = folder.native();
    append_matched_names(result, *names, false, last, within);
    return fs::path(std::move(result));
}

namespace {

// Only a path of plain names is ever kept, so the search needs no split of the path.
const KeptIdentity* kept_identity(std::string_view dos_path, const struct stat& current,
                                  FolderLooks& looks) {
    return kept_identities.find([&](const KeptIdentity& entry) {
        return entry.dos_path == dos_path && still_stands(entry.folders, current, looks);
    });
}

// The identity looked up afresh and kept, with the records of the folders on its way.
std::optional<FileIdentity> identity_to_keep(std::string_view dos_path,
                                             const std::vector<std::string_view>& names,
                                             const struct stat& current) {
    // Each record is taken before the folder's names are read, so a change meanwhile is never
    // trusted away.
    KeptIdentity fresh{std::string(dos_path),
                       {{fs::path("."), detail::FolderStamp::before_reading(current)}},
                       std::nullopt};
    fs::path folder;  // empty: the current directory
    for (size_t i = 0; i < names.size(); ++i) {
        const bool is_last = i + 1 == names.size();
        // The record of the exact name, when that is what was found (links not followed).
        struct stat status {};
        const auto found = detail::match_in_folder(folder, names[i], !is_last, &status);
        if (!found) {
            kept_identities.keep(std::move(fresh));  // missing in every case
            return std::nullopt;
        }
        folder /= *found;
        // Which folder a name in another case leads to may hang on where the links among its
        // names lead; which file it names, only on the names.
        const bool exact = *found == names[i];
        if (!exact && (!is_last || ::lstat(folder.c_str(), &status) != 0)) {
            return file_identity(dos_path);
        }
        const bool kept_kind = is_last ? S_ISREG(status.st_mode) : S_ISDIR(status.st_mode);
        if (!kept_kind || status.st_dev != current.st_dev) {
            return file_identity(dos_path);  // looked up afresh every time
        }
        if (is_last) {
            fresh.identity = detail::identity_of(status);
        } else {
            fresh.folders.push_back({folder, detail::FolderStamp::before_reading(status)});
        }
    }
    return kept_identities.keep(std::move(fresh)).identity;
}

}  // namespace

std::optional<fs::path> detail::resolve_kept_folder(std::string_view dos_folder,
                                                    LastComponent& last,
                                                    const CurrentFolderLook& current) {
    // A final separator, as a web root is written, only says that it is a folder.
    const bool folder_at_end = !dos_folder.empty() && is_separator(dos_folder.back());
    const struct stat current_record = record_of(current);
    // Only a folder of plain names is ever kept, so the search needs no split of the path.
    const KeptFolder* kept = current.known ? kept_folder_paths.find([&](const KeptFolder& entry) {
        return entry.dos_path == dos_folder && still_stands(entry.folders, current_record);
    })
                                           : nullptr;
    if (kept != nullptr) {
        last = LastComponent{LastComponent::Found::Exact, kept->record};
        return kept->path;
    }
    const auto names =
        current.known
            ? plain_names(dos_folder.substr(0, dos_folder.size() - (folder_at_end ? 1 : 0)))
            : std::nullopt;
    if (!names) {
        return resolve_host_path(dos_folder, last);
    }
    // The names are looked up as resolve_host_path looks them up, each folder's record taken
    // before its names are read.
    last = LastComponent{};
    KeptFolder fresh{std::string(dos_folder),
                     {{fs::path("."), FolderStamp::before_reading(current_record)}},
                     {},
                     {}};
    std::string result;
    bool keepable = true;
    for (size_t i = 0; i < names->size(); ++i) {
        const std::string_view name = (*names)[i];
        const bool is_last = i + 1 == names->size();
        struct stat status {};
        const auto found =
            match_in_folder(std::string_view(result), name, folder_at_end || !is_last, &status);
        const bool exact = found && status.st_mode != 0;
        if (is_last) {
            last.found = !found  ? LastComponent::Found::Missing
                         : exact ? LastComponent::Found::Exact
                                 : LastComponent::Found::Unknown;
            last.status = status;
        }
        append_component(result, found ? std::string_view(*found) : name);
        keepable =
            keepable && exact && S_ISDIR(status.st_mode) && status.st_dev == current_record.st_dev;
        if (keepable && !is_last) {
            fresh.folders.push_back({fs::path(result), FolderStamp::before_reading(status)});
        }
    }
    if (folder_at_end) {
        append_component(result, "");
    }
    if (keepable) {
        fresh.path = fs::path(result);
        fresh.record = last.status;
        return kept_folder_paths.keep(std::move(fresh)).path;
    }
    return fs::path(std::move(result));
}

CurrentFolderLook look_at_current_folder() {
    // The record is kept while the current folder is watched since before it was read (the
    // watch comes before the read) and the host reports no change in the round it was read in.
    static CurrentFolderLook kept;
    std::array<char, PATH_MAX> name{};
    detail::FolderWatch& watch = detail::folder_watch();
    const detail::FolderWatch::Look look = ::getcwd(name.data(), name.size()) != nullptr
                                               ? watch.look(name.data())
                                               : detail::FolderWatch::Look{};
    const bool watched = watch.watched_before(".", look);
    if (watched && kept.known && kept.watch_round == look.round) {
        kept.watch_look = look.number;
        return kept;
    }
    struct stat record {};
    if (::stat(".", &record) != 0) {
        kept = {};
        return {};
    }
    const CurrentFolderLook fresh{true,
                                  static_cast<uint64_t>(record.st_dev),
                                  static_cast<uint64_t>(record.st_ino),
                                  static_cast<int64_t>(record.st_mtim.tv_sec),
                                  static_cast<int64_t>(record.st_mtim.tv_nsec),
                                  static_cast<int64_t>(record.st_ctim.tv_sec),
                                  static_cast<int64_t>(record.st_ctim.tv_nsec),
                                  look.round,
                                  look.number};
    kept = fresh;
    return fresh;
}

std::vector<FileIdentity> file_identities(std::span<const std::string_view> dos_paths) {
    return file_identities(dos_paths, look_at_current_folder());
}

std::vector<FileIdentity> file_identities(std::span<const std::string_view> dos_paths,
                                          const CurrentFolderLook& look) {
    std::vector<FileIdentity> identities;
    const struct stat current = record_of(look);
    const bool current_known = look.known;
    FolderLooks looks;
    for (const std::string_view dos_path : dos_paths) {
        if (const KeptIdentity* kept =
                current_known ? kept_identity(dos_path, current, looks) : nullptr) {
            if (kept->identity) {
                identities.push_back(*kept->identity);
            }
            continue;
        }
        const auto names = current_known ? plain_names(dos_path) : std::nullopt;
        const auto identity =
            names ? identity_to_keep(dos_path, *names, current) : file_identity(dos_path);
        if (identity) {
            identities.push_back(*identity);
        }
    }
    return identities;
}

bool path_stays_within(std::string_view dos_path, std::string_view dos_root) {
    using namespace detail;
    const auto root = host_path(dos_root);
    if (!root) {
        return false;
    }
    LazyRealFolder bound(*root);
    const auto& real_root = bound.real();
    if (!real_root) {
        return false;
    }
    // The path's look-up reads no folder's names outside the root (but on the way to it).
    LastComponent last;
    const auto path = resolve_host_path(dos_path, last, &bound);
    const auto real_path = path ? real_host_path(*path) : std::nullopt;
    return real_path && lies_inside(*real_path, *real_root);
}

}  // namespace pc::dos
