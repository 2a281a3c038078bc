/*
 * Writes and reads whole host files in binary mode, reads their access rights, and swaps the
 * process's umask for an object's lifetime.
 */
#include "tests/support/host_files.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace testing_support {

void write_host_file(const std::filesystem::path& path, std::string_view text) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    // An existing file is emptied first; the temporary stream flushes and closes at the end of
    // this statement.
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_host_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::perms host_rights(const std::filesystem::path& path) {
    return std::filesystem::symlink_status(path).permissions();
}

HostUmask::HostUmask(mode_t mask) : previous_(::umask(mask)) {}

HostUmask::~HostUmask() {
    ::umask(previous_);
}

}  // namespace testing_support
