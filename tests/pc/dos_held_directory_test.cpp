/*
 * Tests a hold on a directory: open_within checks once that a folder lies inside a root, and
 * searches and page writes then go through the hold instead of the path. Later changes to links on
 * that path therefore cannot lead them elsewhere. write_whole_file either puts the complete page
 * in place and returns it open for reading, or fails; the tests look at what it refuses, what it
 * leaves behind, the rights it gives and what other readers see. The last test measures partial
 * writes on an ordinary file handle.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dos_test_fixture.h"
#include "pc/dos_files.h"
#include "tests/support/file_size_limit.h"

namespace pc::dos::testing {
namespace {

// Sets up files inside and outside the root, so that a write that escapes shows up as a changed or
// new file outside WEB.
class HeldDirectoryTest : public DosTest {
  protected:
    // WEB is the root, with IN inside it and OUT beside it.
    void SetUp() override {
        DosTest::SetUp();
        write_host_file("WEB/IN/A.HTM", "a");
        write_host_file("WEB/INDEX.HTM", "index");
        write_host_file("OUT/SECRET.HTM", "secret");
        write_host_file("zarvo.cfg", "userpw=me:secret");
    }

    // Searches the held folder itself; the pattern is a bare name without a folder part.
    static std::vector<std::string> names(const HeldDirectory& held) {
        std::vector<std::string> found;
        DirectorySearch search;
        if (search.find_first(held, "*.htm")) {
            do {
                found.push_back(search.entry().name);
            } while (search.find_next());
        }
        return found;
    }

    // One read of at most 64 bytes, enough for the short pages tested. It also shows that a
    // written page comes back positioned at its start.
    static std::string read_all(File& file) {
        std::string text(64, '\0');
        text.resize(file.read(std::as_writable_bytes(std::span(text))));
        return text;
    }
};

// What counts is where the path really ends. LINKIN leads back inside and is held, while links and
// .. that lead to OUT are refused. The root itself counts as inside; files, missing folders, a
// missing root and a name with a control character fail.
TEST_F(HeldDirectoryTest, HoldsOnlyDirectoriesInsideTheRoot) {
    fs::create_directory_symlink(folder() / "WEB" / "IN", "WEB/LINKIN");
    fs::create_directory_symlink(folder() / "OUT", "WEB/LINKOUT");
    fs::create_directory_symlink("../OUT", "WEB/RELATIVEOUT");
    const struct {
        std::string_view path;
        std::string_view root;
        bool held;
    } cases[] = {
        {"WEB\\IN\\", "WEB", true},
        {"web\\in", "WEB", true},
        {"WEB", "WEB", true},
        {"WEB\\LINKIN\\", "WEB", true},
        {"", ".", true},
        {"WEB\\LINKOUT\\", "WEB", false},
        {"WEB\\RELATIVEOUT", "WEB", false},
        {"WEB\\..\\OUT\\", "WEB", false},
        {"OUT\\", "WEB", false},
        {"WEB\\INDEX.HTM", "WEB", false},
        {"WEB\\NONE\\", "WEB", false},
        {"WEB\\I\x01N\\", "WEB", false},
        {"WEB\\IN\\", "NONE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.root));
        EXPECT_EQ(HeldDirectory::open_within(c.path, c.root).is_open(), c.held);
    }
}

// A path can change its meaning between the check and the use. The link is moved after the hold is
// taken, and both the search and the write must still reach IN.
TEST_F(HeldDirectoryTest, SearchAndWriteReachTheDirectoryCheckedHoweverTheLinkMoves) {
    fs::create_directory_symlink(folder() / "WEB" / "IN", "WEB/RACEL");
    HeldDirectory held = HeldDirectory::open_within("WEB\\RACEL\\", "WEB");
    ASSERT_TRUE(held);
    // The link now leads out of the root; the hold still is the folder that was checked.
    fs::remove("WEB/RACEL");
    fs::create_directory_symlink(folder() / "OUT", "WEB/RACEL");
    EXPECT_EQ(names(held), std::vector<std::string>{"A.HTM"});
    File page = held.write_whole_file("LISTDIR.HTM", "the page", {});
    ASSERT_TRUE(page);
    EXPECT_EQ(read_all(page), "the page");
    EXPECT_EQ(read_host_file("WEB/IN/LISTDIR.HTM"), "the page");
    EXPECT_FALSE(fs::exists("OUT/LISTDIR.HTM"));
    // The folder searched by name follows the link as it is now.
    DirectorySearch search;
    ASSERT_TRUE(search.find_first("WEB\\RACEL\\*.htm"));
    EXPECT_EQ(search.entry().name, "SECRET.HTM");
}

TEST_F(HeldDirectoryTest, WritesOnlyAPlainFileOfItsOwnMatchedInAnyCase) {
    HeldDirectory held = HeldDirectory::open_within("WEB\\IN\\", "WEB");
    ASSERT_TRUE(held);
    write_host_file("WEB/IN/listdir.htm", "stale and longer than the page");
    // The page goes to the name as it stands on the host, listdir.htm, without a second file in
    // capitals. The old text is longer, so a missing truncation would show at the end.
    EXPECT_TRUE(held.write_whole_file("LISTDIR.HTM", "fresh", {}));
    EXPECT_EQ(read_host_file("WEB/IN/listdir.htm"), "fresh");
    EXPECT_FALSE(fs::exists("WEB/IN/LISTDIR.HTM"));

    fs::create_symlink(folder() / "OUT" / "SECRET.HTM", "WEB/IN/LINK.HTM");
    fs::create_symlink(folder() / "OUT" / "MADE.HTM", "WEB/IN/DANGLING.HTM");
    fs::create_directory("WEB/IN/DIR.HTM");
    ASSERT_EQ(::mkfifo("WEB/IN/PIPE.HTM", 0600), 0);
    ASSERT_EQ(::link("zarvo.cfg", "WEB/IN/CFG.HTM"), 0);
    // A second name of a file outside the root: writing it would write outside.
    ASSERT_EQ(::link("OUT/SECRET.HTM", "WEB/IN/HARD.HTM"), 0);
    // Files are excluded by identity, not by name, so that another name for zarvo.cfg, such as the
    // hard link CFG.HTM, is recognised too.
    const std::vector<FileIdentity> excluded =
        file_identities(std::vector<std::string_view>{"zarvo.cfg"});
    // The last two names are no plain names in the held folder: one climbs out of it and the other
    // is the folder itself.
    for (const std::string_view name : {"LINK.HTM", "DANGLING.HTM", "DIR.HTM", "PIPE.HTM",
                                        "CFG.HTM", "HARD.HTM", "..\\OUT\\X.HTM", "."}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(held.write_whole_file(name, "page", excluded));
    }
    EXPECT_EQ(read_host_file("OUT/SECRET.HTM"), "secret");
    EXPECT_FALSE(fs::exists("OUT/MADE.HTM"));
    EXPECT_FALSE(fs::exists("OUT/X.HTM"));
    EXPECT_EQ(read_host_file("zarvo.cfg"), "userpw=me:secret");
}

// The answer given beforehand must agree with the write that follows, so each case asks first and
// then writes with the same arguments.
TEST_F(HeldDirectoryTest, MayWriteTellsWithoutWritingWhatTheWriteDoes) {
    write_host_file("WEB/IN/listdir.htm", "stale");
    write_host_file("WEB/IN/READONLY.HTM", "kept");
    fs::permissions("WEB/IN/READONLY.HTM", fs::perms::owner_read);
    fs::create_symlink(folder() / "OUT" / "SECRET.HTM", "WEB/IN/LINK.HTM");
    fs::create_directory("WEB/IN/DIR.HTM");
    ASSERT_EQ(::mkfifo("WEB/IN/PIPE.HTM", 0600), 0);
    ASSERT_EQ(::link("zarvo.cfg", "WEB/IN/CFG.HTM"), 0);
    ASSERT_EQ(::link("OUT/SECRET.HTM", "WEB/IN/HARD.HTM"), 0);
    write_host_file("WEB/LOCKED/A.HTM", "a");
    // The folder may be read and entered but not written, so no new page can be made in it.
    fs::permissions("WEB/LOCKED", fs::perms::owner_read | fs::perms::owner_exec);
    // Access rights do not bind the superuser, for the write as for the answer.
    const bool superuser = ::geteuid() == 0;
    const std::vector<FileIdentity> excluded =
        file_identities(std::vector<std::string_view>{"zarvo.cfg"});
    const struct {
        std::string_view folder;
        std::string_view name;
        bool writable;
    } cases[] = {
        {"WEB\\IN\\", "NEW.HTM", true},           {"WEB\\IN\\", "LISTDIR.HTM", true},
        {"WEB\\IN\\", "READONLY.HTM", superuser}, {"WEB\\IN\\", "LINK.HTM", false},
        {"WEB\\IN\\", "DIR.HTM", false},          {"WEB\\IN\\", "PIPE.HTM", false},
        {"WEB\\IN\\", "CFG.HTM", false},          {"WEB\\IN\\", "HARD.HTM", false},
        {"WEB\\IN\\", "..\\OUT\\X.HTM", false},   {"WEB\\IN\\", ".", false},
        {"WEB\\LOCKED\\", "NEW.HTM", superuser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + std::string(c.name));
        HeldDirectory held = HeldDirectory::open_within(c.folder, "WEB");
        ASSERT_TRUE(held);
        const bool may = held.may_write_whole_file(c.name, excluded);
        EXPECT_EQ(may, c.writable);
        // Asking must leave no trace: NEW.HTM may appear only through the write below.
        EXPECT_EQ(fs::exists(folder() / "WEB" / "IN" / "NEW.HTM"), false);
        EXPECT_EQ(held.write_whole_file(c.name, "page", excluded).is_open(), may);
        // Takes away the page a successful write made, so the check above starts clean in the next
        // case.
        fs::remove(folder() / "WEB" / "IN" / "NEW.HTM");
    }
    // Without write permission on the folder its contents could not be deleted afterwards.
    fs::permissions("WEB/LOCKED", fs::perms::owner_all);
    EXPECT_EQ(read_host_file("OUT/SECRET.HTM"), "secret");
    EXPECT_EQ(read_host_file("zarvo.cfg"), "userpw=me:secret");
}

// An incomplete page must not stay under the page's name, and after a failed write the stale one
// is gone as well.
TEST_F(HeldDirectoryTest, APageThatCannotBeWrittenWholeLeavesNothing) {
    HeldDirectory held = HeldDirectory::open_within("WEB\\IN\\", "WEB");
    ASSERT_TRUE(held);
    write_host_file("WEB/IN/LISTDIR.HTM", "stale");
    {
        // The size limit stands in for a full disk: 18000 bytes do not fit into 4096. It ends with
        // this block, so the second write has room.
        const testing_support::FileSizeLimit full_disk(4096);
        EXPECT_FALSE(held.write_whole_file("LISTDIR.HTM", std::string(18000, 'p'), {}));
    }
    EXPECT_FALSE(fs::exists("WEB/IN/LISTDIR.HTM"));
    // With room again the page is written.
    EXPECT_TRUE(held.write_whole_file("LISTDIR.HTM", std::string(18000, 'p'), {}));
    EXPECT_EQ(fs::file_size("WEB/IN/LISTDIR.HTM"), 18000u);
}

// Every name in a host folder, hidden ones too.
std::vector<std::string> every_name(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        found.push_back(entry.path().filename().string());
    }
    // The host lists a folder in no particular order; sorting makes the comparison dependable.
    std::sort(found.begin(), found.end());
    return found;
}

// The page is replaced by a new file rather than overwritten. A reader who opened the old one
// keeps it until closing, even though the name already leads to the new page.
TEST_F(HeldDirectoryTest, AReaderOfTheOldFileReadsItWholeWhileItIsReplaced) {
    HeldDirectory held = HeldDirectory::open_within("WEB\\IN\\", "WEB");
    ASSERT_TRUE(held);
    const std::string old_page(40000, 'o');
    write_host_file("WEB/IN/LISTDIR.HTM", old_page);
    // Another server sending the page has it open; the page is rewritten, shorter and longer.
    File sending("WEB\\IN\\LISTDIR.HTM", OpenMode::Read);
    ASSERT_TRUE(sending);
    std::string head(100, '\0');
    ASSERT_EQ(sending.read(std::as_writable_bytes(std::span(head))), head.size());
    // Lengths on both sides of the old 40000 bytes: rewriting in place would cut the reader short
    // with the first page and mix in new text with the second.
    for (const std::string& page : {std::string("short"), std::string(50000, 'n')}) {
        File written = held.write_whole_file("LISTDIR.HTM", page, {});
        ASSERT_TRUE(written);
        EXPECT_EQ(read_host_file("WEB/IN/LISTDIR.HTM"), page);
    }
    // Room for 40000 bytes although 39900 are left after the head, so surplus data would be
    // noticed.
    std::string rest(old_page.size(), '\0');
    rest.resize(sending.read(std::as_writable_bytes(std::span(rest))));
    EXPECT_EQ(head + rest, old_page);
    // Nothing but the page is left in the folder.
    EXPECT_EQ(every_name("WEB/IN"), (std::vector<std::string>{"A.HTM", "LISTDIR.HTM"}));
}

TEST_F(HeldDirectoryTest, TheNewFileHasTheRightsOfTheOneItReplaces) {
    const testing_support::HostUmask mask(022);
    HeldDirectory held = HeldDirectory::open_within("WEB\\IN\\", "WEB");
    ASSERT_TRUE(held);
    ASSERT_TRUE(held.write_whole_file("LISTDIR.HTM", "new", {}));
    // A page with no predecessor gets 0666 less the umask of 022, so others can read it, unlike
    // the 0600 of files made by open_file.
    EXPECT_EQ(testing_support::host_rights("WEB/IN/LISTDIR.HTM"), static_cast<fs::perms>(0644));
    for (const int rights : {0640, 0604, 0600}) {
        // The trace shows the rights in decimal, so 0640 appears as 416.
        SCOPED_TRACE(rights);
        fs::permissions("WEB/IN/LISTDIR.HTM", static_cast<fs::perms>(rights));
        ASSERT_TRUE(held.write_whole_file("LISTDIR.HTM", "again", {}));
        EXPECT_EQ(testing_support::host_rights("WEB/IN/LISTDIR.HTM"),
                  static_cast<fs::perms>(rights));
    }
}

// The failure is tried with and without an old page. In both cases just A.HTM remains, so neither
// the page nor a helper file under another name is left.
TEST_F(HeldDirectoryTest, APageThatCannotBeWrittenWholeLeavesNoTemporaryFile) {
    HeldDirectory held = HeldDirectory::open_within("WEB\\IN\\", "WEB");
    ASSERT_TRUE(held);
    for (const bool page_there : {false, true}) {
        SCOPED_TRACE(page_there);
        if (page_there) {
            write_host_file("WEB/IN/LISTDIR.HTM", "stale");
        }
        // Set after the old page is written and lifted at the end of each round, so it affects the
        // tested write alone.
        const testing_support::FileSizeLimit full_disk(4096);
        EXPECT_FALSE(held.write_whole_file("LISTDIR.HTM", std::string(18000, 'p'), {}));
        EXPECT_EQ(every_name("WEB/IN"), std::vector<std::string>{"A.HTM"});
    }
}

// Replacing a page needs the right to create a file in the folder. Where that is missing but the
// page itself is writable, the page is rewritten in place, while a page that does not exist yet
// cannot be made.
TEST_F(HeldDirectoryTest, InAFolderItMayNotCreateFilesInThePageIsRewrittenWhereItStands) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "the superuser may create files in any folder";
    }
    write_host_file("WEB/IN/LISTDIR.HTM", "stale and longer than the page");
    HeldDirectory held = HeldDirectory::open_within("WEB\\IN\\", "WEB");
    ASSERT_TRUE(held);
    // The rights are taken away after the hold is open, as the page has to be put there first.
    fs::permissions("WEB/IN", static_cast<fs::perms>(0555));
    File page = held.write_whole_file("LISTDIR.HTM", "fresh", {});
    // Results are gathered first and checked after the folder's rights are restored, so a failed
    // check does not leave it locked.
    const std::string written = read_host_file("WEB/IN/LISTDIR.HTM");
    const bool other_created = held.write_whole_file("OTHER.HTM", "new", {}).is_open();
    fs::permissions("WEB/IN", static_cast<fs::perms>(0755));
    EXPECT_TRUE(page);
    EXPECT_EQ(written, "fresh");
    EXPECT_FALSE(other_created);
    EXPECT_EQ(every_name("WEB/IN"), (std::vector<std::string>{"A.HTM", "LISTDIR.HTM"}));
}

// A write that runs out of room reports the bytes that fitted. With a limit of 10, the first part
// stores 7, the second 3 of its 6, and the third none; write_file, which wants the whole text
// written, returns false.
TEST_F(HeldDirectoryTest, WritePartTellsHowMuchWentToDisk) {
    File file("LOG.TXT", OpenMode::Append);
    ASSERT_TRUE(file);
    const testing_support::FileSizeLimit full_disk(10);
    EXPECT_EQ(write_file_part(*file.handle(), "0123456"), 7u);
    EXPECT_EQ(write_file_part(*file.handle(), "789abc"), 3u);
    EXPECT_EQ(write_file_part(*file.handle(), "d"), 0u);
    EXPECT_FALSE(write_file(*file.handle(), "d"));
    EXPECT_EQ(read_host_file("LOG.TXT"), "0123456789");
}

}  // namespace
}  // namespace pc::dos::testing
