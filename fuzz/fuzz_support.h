#pragma once
// What the fuzz targets share: a check that stops the run on a broken property, and a test PC
// booted once per process in a fresh temporary folder of its own, which is the current directory
// for as long as the process runs.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pc/machine.h"
#include "pc/screen.h"
#include "tests/support/host_files.h"
#include "tests/support/temp_folder.h"

// A property of the parser that the input broke: the fuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            __builtin_trap();                                                                     \
        }                                                                                         \
    } while (false)

namespace fuzz_support {

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The booted PC with its folder: C: maps to the folder, and the current directory is its "site"
// folder. Made once, on the first input, and kept until the process ends.
class FuzzMachine {
  public:
    explicit FuzzMachine(std::string_view name, std::vector<std::string> environment = {})
        : folder_(name) {
        std::filesystem::create_directories(site());
        std::filesystem::current_path(site());
        // What the programs write to standard output would only drown the fuzzer's report.
        null_output_ = std::fopen("/dev/null", "w");
        pc::set_screen_output(null_output_);
        pc::BootOptions options = pc::BootOptions::for_tests();
        options.drives['C'] = folder_.string();
        options.environment = std::move(environment);
        machine_ = std::make_unique<pc::Machine>(options);
    }
    ~FuzzMachine() {
        machine_.reset();
        pc::set_screen_output(nullptr);
        std::fclose(null_output_);
        std::filesystem::current_path(folder_.path());
    }

    std::filesystem::path site() const { return folder_ / "site"; }
    const std::filesystem::path& folder() const { return folder_.path(); }

  private:
    testing_support::TempFolder folder_;
    std::FILE* null_output_ = nullptr;
    std::unique_ptr<pc::Machine> machine_;
};

}  // namespace fuzz_support
