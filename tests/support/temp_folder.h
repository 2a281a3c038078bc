#pragma once
// A fresh folder of a test's own under the host's temporary folder, removed with everything in it
// when the test is done.

#include <filesystem>
#include <string_view>

namespace testing_support {

class TempFolder {
public:
    // prefix names the test in the folder's name ("zarvo-<prefix>-XXXXXX"); throws when the folder
    // cannot be made.
    explicit TempFolder(std::string_view prefix = "test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }
    // A path inside the folder.
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace testing_support
