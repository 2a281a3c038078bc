/*
 * Replaces one file by another through DOS names and checks the outcome from the host side. The
 * first test walks a full save in the order it depends on: open a second file, give it the old
 * one's rights, write, commit, close, then move it over the old name. The second hands
 * replace_file pairs it must refuse and checks that the contents survive.
 */
#include <sys/stat.h>

#include <iterator>

#include "dos_test_fixture.h"
#include "pc/dos_files.h"

namespace pc::dos::testing {
namespace {

using DosFileReplaceTest = DosTest;

mode_t access_rights(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

TEST_F(DosFileReplaceTest, ANewFileTakesTheOldOnesRightsAndPlaceInOneStep) {
    write_host_file(folder() / "SETTINGS.CFG", "old");
    fs::permissions(folder() / "SETTINGS.CFG", fs::perms::owner_read | fs::perms::owner_write);
    // Taken before the replacement, since afterwards the name leads to another file.
    const auto old_identity = file_identity("settings.cfg");
    {
        File fresh("settings2.cfg", OpenMode::Write);
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(copy_access_rights("settings.cfg", *fresh.handle()));
        EXPECT_TRUE(fresh.write("new"));
        EXPECT_TRUE(commit_file(*fresh.handle()));
    }
    EXPECT_EQ(access_rights(folder() / "settings2.cfg"), 0600u);

    // The existing name, in another case, is the one replaced.
    EXPECT_TRUE(replace_file("settings2.cfg", "settings.cfg"));

    EXPECT_EQ(read_host_file(folder() / "SETTINGS.CFG"), "new");
    // One entry left means the second name is gone and no settings.cfg was made beside
    // SETTINGS.CFG.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
    EXPECT_NE(file_identity("settings.cfg"), old_identity);
    EXPECT_EQ(access_rights(folder() / "SETTINGS.CFG"), 0600u);
}

TEST_F(DosFileReplaceTest, FailuresLeaveBothFilesAsTheyWere) {
    write_host_file(folder() / "a.cfg", "kept");
    fs::create_directory(folder() / "sub");
    write_host_file(folder() / "sub" / "b.cfg", "other");
    fs::create_directory(folder() / "dir.cfg");

    EXPECT_FALSE(replace_file("missing.cfg", "a.cfg"));
    EXPECT_FALSE(replace_file("sub\\b.cfg", "a.cfg"));  // another folder
    EXPECT_FALSE(replace_file("a.cfg", "dir.cfg"));
    EXPECT_FALSE(replace_file("dir.cfg", "a.cfg"));

    EXPECT_EQ(read_host_file(folder() / "a.cfg"), "kept");
    EXPECT_EQ(read_host_file(folder() / "sub" / "b.cfg"), "other");
    // No file is open under handle 99, so there is nothing to commit.
    EXPECT_FALSE(commit_file(99));
    EXPECT_FALSE(copy_access_rights("missing.cfg", 99));
}

}  // namespace
}  // namespace pc::dos::testing
