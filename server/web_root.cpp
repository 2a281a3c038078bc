/*
 * Answers whether a DOS path lies in the web root and whether it names one of the server's own
 * files. Both checks turn down a path with a control byte first, then leave the decision to
 * pc::dos, which judges what the path leads to and not its spelling. The root is read from the
 * settings at each call, so no copy of it can go stale.
 */
#include "server/web_root.h"

#include <algorithm>
#include <array>
#include <optional>

#include "server/configuration.h"
#include "server/request_log.h"

namespace {

constexpr std::string_view CURRENT_DIRECTORY = ".";
constexpr unsigned char FIRST_PRINTABLE = 0x20;

constexpr std::array<std::string_view, 3> SERVER_FILES = {CONFIG_FILE_NAME, "zarvo2.cfg",
                                                          LOG_FILE_NAME};

bool is_one_of(const std::optional<pc::dos::FileIdentity>& identity,
               const std::vector<pc::dos::FileIdentity>& identities) {
    // A path without an identity matches nothing; the test must come first because the search
    // dereferences it.
    return identity &&
           std::find(identities.begin(), identities.end(), *identity) != identities.end();
}

}  // namespace

bool holds_control_byte(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, a code page 437 byte such as 0xB3 is negative and would count as
        // below 0x20 without the cast.
        if (static_cast<unsigned char>(c) < FIRST_PRINTABLE) {
            return true;
        }
    }
    return false;
}

std::vector<pc::dos::FileIdentity> server_file_identities(std::span<const std::string_view> also) {
    return server_file_identities(also, pc::dos::look_at_current_folder());
}

std::vector<pc::dos::FileIdentity> server_file_identities(
    std::span<const std::string_view> also, const pc::dos::CurrentFolderLook& current) {
    // With no further paths the constant array is passed as it is, and no vector is built.
    if (also.empty()) {
        return pc::dos::file_identities(SERVER_FILES, current);
    }
    std::vector<std::string_view> paths(SERVER_FILES.begin(), SERVER_FILES.end());
    paths.insert(paths.end(), also.begin(), also.end());
    return pc::dos::file_identities(paths, current);
}

std::string web_root_directory() {
    return settings.rootdir.empty() ? std::string(CURRENT_DIRECTORY) : settings.rootdir;
}

bool lies_within_web_root(std::string_view dos_path) {
    if (holds_control_byte(dos_path)) {
        return false;
    }
    // An empty path stands for the current directory, as an empty rootdir does, so with both empty
    // the folder is compared with itself.
    const std::string path =
        dos_path.empty() ? std::string(CURRENT_DIRECTORY) : std::string(dos_path);
    return pc::dos::path_stays_within(path, web_root_directory());
}

bool is_server_file(std::string_view dos_path) {
    if (holds_control_byte(dos_path)) {
        return false;
    }
    // True only when both name the same file, whatever links lead there.
    return is_one_of(pc::dos::file_identity(dos_path), server_file_identities());
}
