// DOS paths to host paths.
//
// "." and ".." are settled on the text first, as DOS does, so a ".." never follows a host
// symbolic link back out; a ".." above a drive's root names nothing (DOS has no folder
// there), one above the host's root stays at the root, and leading ".." of a relative path
// climb from the current directory. Then each remaining component is looked up in the folder
// reached so far, without regard to case.

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "pc/dos_files.h"
#include "pc/dos_internal.h"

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

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_upper(x) == ascii_upper(y);
           });
}

bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::optional<std::string> match_in_folder(const fs::path& folder, std::string_view name,
                                           bool want_folder) {
    const fs::path here = folder.empty() ? fs::path(".") : folder;
    struct stat status {};
    if (::lstat((here / name).c_str(), &status) == 0) {
        return std::string(name);
    }
    std::optional<std::string> best;
    bool best_is_folder = false;
    std::error_code error;
    for (fs::directory_iterator it(here, error), end; !error && it != end; it.increment(error)) {
        std::string candidate = it->path().filename().string();
        if (!equal_ignoring_case(candidate, name)) {
            continue;
        }
        std::error_code kind_error;
        const bool is_folder = want_folder && it->is_directory(kind_error);
        if (!best || (is_folder && !best_is_folder) ||
            (is_folder == best_is_folder && candidate < *best)) {
            best = std::move(candidate);
            best_is_folder = is_folder;
        }
    }
    return best;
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
    using namespace detail;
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
        const bool want_folder = folder_at_end || i + 1 < components->names.size();
        result /= match_in_folder(result, name, want_folder).value_or(std::string(name));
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

bool path_stays_within(std::string_view dos_path, std::string_view dos_root) {
    const auto path = host_path(dos_path);
    const auto root = host_path(dos_root);
    if (!path || !root) {
        return false;
    }
    std::error_code error;
    const fs::path real_path = fs::canonical(*path, error);
    if (error) {
        return false;
    }
    const fs::path real_root = fs::canonical(*root, error);
    if (error) {
        return false;
    }
    // Compare whole components, so /srv/web2 is not inside /srv/web.
    auto p = real_path.begin();
    for (auto r = real_root.begin(); r != real_root.end(); ++r, ++p) {
        if (p == real_path.end() || *p != *r) {
            return false;
        }
    }
    return true;
}

}  // namespace pc::dos
