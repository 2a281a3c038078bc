#pragma once
// A DOS test runs in a temporary folder of its own, made the current directory for the test
// and removed afterwards, on a PC booted for unit tests with the test's environment and drives.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "pc/machine.h"
#include "tests/support/host_files.h"
#include "tests/support/temp_folder.h"

namespace pc::dos::testing {

namespace fs = std::filesystem;

class DosTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_directory_ = fs::current_path();
        fs::current_path(folder_.path());
        boot(BootOptions::for_tests());
    }

    void TearDown() override {
        machine_.reset();
        fs::current_path(previous_directory_);
    }

    // Boots the PC again with these options (the environment, its size, the drives, the program
    // time limit) on top of
    // a unit test's boot.
    void boot(const BootOptions& wanted) {
        BootOptions options = BootOptions::for_tests();
        options.environment = wanted.environment;
        options.environment_size = wanted.environment_size;
        options.drives = wanted.drives;
        options.program_time_limit = wanted.program_time_limit;
        machine_.reset();
        machine_.emplace(options);
    }

    const fs::path& folder() const { return folder_.path(); }

    static void write_host_file(const fs::path& path, std::string_view text) {
        testing_support::write_host_file(path, text);
    }
    static std::string read_host_file(const fs::path& path) {
        return testing_support::read_host_file(path);
    }

    static void write_script(const fs::path& path, std::string_view body) {
        write_host_file(path, body);
        fs::permissions(path,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }

  private:
    std::optional<Machine> machine_;
    fs::path previous_directory_;
    testing_support::TempFolder folder_{"dos"};
};

}  // namespace pc::dos::testing
