#pragma once
// Host files as tests make and read them, byte for byte.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

// Makes the folders on the way.
void write_host_file(const std::filesystem::path& path, std::string_view text);
// The whole file; empty when it cannot be read.
std::string read_host_file(const std::filesystem::path& path);

// The access rights of what a path names, the link itself when it is one.
std::filesystem::perms host_rights(const std::filesystem::path& path);

// The host's file creation mask for one test (022 gives new files 0644 by default), the one
// before put back when it goes.
class HostUmask {
  public:
    explicit HostUmask(mode_t mask);
    ~HostUmask();
    HostUmask(const HostUmask&) = delete;
    HostUmask& operator=(const HostUmask&) = delete;

  private:
    mode_t previous_;
};

}  // namespace testing_support
