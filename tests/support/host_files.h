#pragma once
// Host files as tests make and read them, byte for byte.

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

// Makes the folders on the way.
void write_host_file(const std::filesystem::path& path, std::string_view text);
// The whole file; empty when it cannot be read.
std::string read_host_file(const std::filesystem::path& path);

}  // namespace testing_support
