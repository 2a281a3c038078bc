/*
 * Creates a uniquely named folder on construction and deletes its whole tree on destruction.
 */
#include "tests/support/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace testing_support {

TempFolder::TempFolder(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("zarvo-" + std::string(prefix) + "-XXXXXX"))
            .string();
    // mkdtemp replaces the six X's in place, so pattern must be writable and afterwards holds the
    // real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // A test may leave a folder it made unreadable; give the owner back its rights first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links; without the symlink check, permissions could change a folder
        // outside this tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            // Has to precede increment, which opens this folder to descend.
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing_support
