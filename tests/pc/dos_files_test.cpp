/*
 * Exercises the DOS file layer against a real host folder: the tests create files with host calls,
 * act on them through DOS names in other letter cases and with backslashes, then look at the host
 * again. Opening, reading, writing and handle numbers come first, followed by what an open must
 * refuse, rights, deletion and replacement. The later tests cover wildcard matching and directory
 * searches, where find_first starts a search and find_next continues it. Relative host paths work
 * because the current folder is the test's own.
 */
#include "pc/dos_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "dos_test_fixture.h"

namespace pc::dos::testing {
namespace {

using DosFilesTest = DosTest;

// Collects the rest of a file by reading until a read returns 0, which marks the end. The buffer
// is 7 bytes so that longer texts need several reads: 10 bytes would arrive as 7, then 3, then 0.
std::string read_all(File& file) {
    std::string text;
    std::byte buffer[7];
    while (const size_t got = file.read(buffer)) {
        text.append(reinterpret_cast<const char*>(buffer), got);
    }
    return text;
}

TEST_F(DosFilesTest, WriteTruncatesAppendCreatesAndAdds) {
    {
        // Each block ends the File's life and so closes its handle before the name is opened
        // again.
        File log("LOG.TXT", OpenMode::Append);  // created when missing
        ASSERT_TRUE(log);
        EXPECT_TRUE(log.write("one\r\n"));
    }
    {
        File log("log.txt", OpenMode::Append);
        EXPECT_TRUE(log.write("two\r\n"));
        // The size counts what was there before: 5 bytes from the first block plus 5 from this
        // one.
        EXPECT_EQ(log.size(), 10u);
    }
    EXPECT_EQ(read_host_file("LOG.TXT"), "one\r\ntwo\r\n");
    {
        File page("Log.Txt", OpenMode::Write);  // truncates the existing file
        EXPECT_EQ(page.size(), 0u);
        EXPECT_TRUE(page.write("new"));
    }
    EXPECT_EQ(read_host_file("LOG.TXT"), "new");
    // Host names differ by case, so a missing Log.Txt shows that the open found LOG.TXT rather
    // than making a second file.
    EXPECT_FALSE(fs::exists("Log.Txt"));
    File page("log.txt", OpenMode::Read);
    EXPECT_EQ(read_all(page), "new");
    EXPECT_FALSE(page.write("x"));  // opened for reading only
}

TEST_F(DosFilesTest, ReadFillsTheBufferUntilTheEnd) {
    // 57444 bytes: two full blocks of 28672 and a last one of 100. A short count therefore means
    // the end is near, and 0 that it is reached.
    const std::string content(28672 * 2 + 100, 'z');
    write_host_file("big.bin", content);
    File file("BIG.BIN", OpenMode::Read);
    ASSERT_TRUE(file);
    EXPECT_EQ(file.size(), content.size());
    std::vector<std::byte> block(28672);
    EXPECT_EQ(file.read(block), 28672u);
    EXPECT_EQ(file.read(block), 28672u);
    EXPECT_EQ(file.read(block), 100u);
    EXPECT_EQ(file.read(block), 0u);
}

// DOS programs find handles 0 to 4 taken by the standard devices, so the first file gets 5. The
// same file may be open several times, with a handle for each open.
TEST_F(DosFilesTest, HandlesAreTheLowestFreeFromFive) {
    write_host_file("a", "a");
    const auto first = open_file("a", OpenMode::Read);
    const auto second = open_file("a", OpenMode::Read);
    const auto third = open_file("a", OpenMode::Read);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 6);
    EXPECT_EQ(third, 7);
    close_file(6);
    // With 5 and 7 still open, the gap at 6 is filled before 8 is used.
    EXPECT_EQ(open_file("a", OpenMode::Read), 6);
    // Frees 5, 6 and 7, so that the numbering below starts at 5 again.
    close_all_files();
    {
        File file("a", OpenMode::Read);
        EXPECT_EQ(file.handle(), 5);
        // A move hands over the handle and leaves the source empty, so the number stays 5 and is
        // closed once, by the new owner.
        File moved = std::move(file);
        EXPECT_FALSE(file);
        EXPECT_EQ(moved.handle(), 5);
    }
    EXPECT_EQ(open_file("a", OpenMode::Read), 5);  // the File closed it
    std::byte buffer[4];
    // A number that stands for no open file gives an empty result rather than an error: no bytes,
    // false or no size.
    EXPECT_EQ(read_file(42, buffer), 0u);
    EXPECT_FALSE(write_file(42, "x"));
    EXPECT_EQ(file_size(42), std::nullopt);
}

// Opening a folder fails in the three modes tried, with or without a closing backslash, and a
// writing mode creates a missing file but not a missing folder on the way to it.
TEST_F(DosFilesTest, FoldersAndMissingFilesDoNotOpen) {
    fs::create_directory("Folder");
    for (const OpenMode mode : {OpenMode::Read, OpenMode::Write, OpenMode::Append}) {
        EXPECT_EQ(open_file("folder", mode), std::nullopt);
        EXPECT_EQ(open_file("folder\\", mode), std::nullopt);
    }
    EXPECT_EQ(open_file("missing.txt", OpenMode::Read), std::nullopt);
    EXPECT_EQ(open_file("nofolder\\new.txt", OpenMode::Write), std::nullopt);
    write_host_file("plain.txt", "x");
    EXPECT_EQ(open_file("plain.txt\\", OpenMode::Read), std::nullopt);  // not a folder
    EXPECT_TRUE(fs::is_directory("Folder"));
}

// Opens a pipe's name on another thread, so that an open that waits for the pipe's other end
// fails the test instead of hanging it: the other end is then opened from here, which lets the
// waiting open return.
std::optional<FileHandle> open_pipe_name(const fs::path& pipe, std::string_view dos_path,
                                         OpenMode mode) {
    // The opener thread uses this promise and the parameters by reference, so it must be joined
    // before the function returns.
    std::promise<std::optional<FileHandle>> opened;
    auto result = opened.get_future();
    std::thread opener([&] { opened.set_value(open_file(dos_path, mode)); });
    int other_end = -1;
    // Five seconds is far more than an open needs that does not wait, so running out of time is
    // taken as waiting and reported as a failure.
    if (result.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
        ADD_FAILURE() << "the open waits for the other end of " << pipe;
        // A waiting reader needs a writer and the other way round, hence the opposite direction.
        // O_NONBLOCK keeps this open from hanging in its turn.
        other_end =
            ::open(pipe.c_str(), (mode == OpenMode::Read ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
    }
    // The join comes after the other end is opened; before it, a waiting open would block the test
    // for good.
    opener.join();
    if (other_end >= 0) {
        ::close(other_end);
    }
    return result.get();
}

// A plain open of a named pipe blocks until the other end appears, which could stop a program for
// good. Both situations are tried in each mode listed: with no other end, and with one present.
TEST_F(DosFilesTest, OnlyPlainFilesOpenAndAPipeNeverWaits) {
    fs::create_directory("fifodir");
    ASSERT_EQ(::mkfifo("fifodir/page.htm", 0644), 0);
    const fs::path pipe = folder() / "fifodir" / "page.htm";
    const OpenMode modes[] = {OpenMode::Read, OpenMode::Write, OpenMode::Append,
                              OpenMode::WriteNoFollow};
    for (const OpenMode mode : modes) {
        SCOPED_TRACE(static_cast<int>(mode));
        // No other end: the open must not wait for one.
        EXPECT_EQ(open_pipe_name(pipe, "fifodir\\PAGE.HTM", mode), std::nullopt);
        // With another end an open would go through at once; it is refused all the same.
        const int both_ends = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(both_ends, 0);
        EXPECT_EQ(open_file("fifodir\\PAGE.HTM", mode), std::nullopt);
        std::array<char, 16> unread{};
        // The pipe is empty and has a writer, so a read that may not block returns -1. A count
        // above 0 would mean that the refused open had put data in.
        EXPECT_LT(::read(both_ends, unread.data(), unread.size()), 0);  // nothing was written
        ::close(both_ends);
    }
    // A device is no file either.
    EXPECT_EQ(open_file("\\dev\\null", OpenMode::Read), std::nullopt);
    EXPECT_EQ(open_file("/dev/null", OpenMode::Append), std::nullopt);
}

// WriteNoFollow refuses a link as the last part of the path, whether its target exists or not.
// Otherwise a link planted in the page folder could create or truncate a file elsewhere.
TEST_F(DosFilesTest, WriteNoFollowNeverGoesThroughTheFinalName) {
    fs::create_directories("out");
    fs::create_directories("page");
    write_host_file("out/kept.txt", "keep me");
    fs::create_symlink(folder() / "out" / "created.htm", "page/dangling.htm");
    fs::create_symlink(folder() / "out" / "kept.txt", "page/link.htm");
    fs::create_directory("page/dir.htm");
    EXPECT_EQ(open_file("page\\DANGLING.HTM", OpenMode::WriteNoFollow), std::nullopt);
    // Following the dangling link would have created its target, so the target's absence is the
    // proof.
    EXPECT_FALSE(fs::exists("out/created.htm"));
    EXPECT_EQ(open_file("page\\link.htm", OpenMode::WriteNoFollow), std::nullopt);
    EXPECT_EQ(read_host_file("out/kept.txt"), "keep me");
    EXPECT_EQ(open_file("page\\dir.htm", OpenMode::WriteNoFollow), std::nullopt);
    // A plain file is truncated, a missing one created under the name as written.
    write_host_file("page/Old.htm", "old content");
    {
        File old("page\\OLD.HTM", OpenMode::WriteNoFollow);
        ASSERT_TRUE(old);
        EXPECT_TRUE(old.write("new"));
        File fresh("page\\New.Htm", OpenMode::WriteNoFollow);
        EXPECT_TRUE(fresh);
    }
    EXPECT_EQ(read_host_file("page/Old.htm"), "new");
    // The new file keeps the letter case of the DOS name, unlike the existing Old.htm, which was
    // found under another case and kept its own name.
    EXPECT_TRUE(fs::is_regular_file("page/New.Htm"));
    // Write, by contrast, follows a link, as DOS programs expect of an ordinary open.
    {
        File through("page\\link.htm", OpenMode::Write);
        EXPECT_TRUE(through);
    }
    // Opening through the link truncated the target, although nothing was written.
    EXPECT_EQ(read_host_file("out/kept.txt"), "");
}

// CreateNew refuses a name that is taken by a file, a folder or a link, even a link that leads
// nowhere. KEPT.CFG counts as taken by kept.cfg, which the host alone would see as two different
// names.
TEST_F(DosFilesTest, CreateNewOpensNothingThatIsThere) {
    fs::create_directories("out");
    write_host_file("kept.cfg", "keep me");
    fs::create_symlink(folder() / "out" / "created.cfg", "dangling.cfg");
    fs::create_symlink(folder() / "kept.cfg", "link.cfg");
    fs::create_directory("dir.cfg");
    for (const std::string_view name :
         {"kept.cfg", "KEPT.CFG", "dangling.cfg", "link.cfg", "dir.cfg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open_file(name, OpenMode::CreateNew), std::nullopt);
    }
    EXPECT_EQ(read_host_file("kept.cfg"), "keep me");
    EXPECT_FALSE(fs::exists("out/created.cfg"));
    {
        File fresh("Fresh.Cfg", OpenMode::CreateNew);
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(fresh.write("new"));
    }
    EXPECT_EQ(read_host_file("Fresh.Cfg"), "new");
}

// A file that an open creates gets rights 0600, while one that exists keeps what it has. The umask
// of 022 would let 0644 through, so the narrow rights must come from the open itself.
TEST_F(DosFilesTest, NewFilesAreTheOwnersAloneAndFilesThereKeepTheirRights) {
    const testing_support::HostUmask mask(022);
    const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
    const fs::perms given = owner_only | fs::perms::group_read;
    for (const OpenMode mode :
         {OpenMode::Write, OpenMode::Append, OpenMode::WriteNoFollow, OpenMode::CreateNew}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const std::string name = "new" + std::to_string(static_cast<int>(mode)) + ".dat";
        // The temporary File is closed at the end of the statement, leaving the new file behind
        // for the check.
        EXPECT_TRUE(File(name, mode));
        EXPECT_EQ(testing_support::host_rights(name), owner_only);
        // CreateNew is left out here because it cannot open a file that exists.
        if (mode != OpenMode::CreateNew) {
            write_host_file("there.dat", "x");
            fs::permissions("there.dat", given);
            EXPECT_TRUE(File("there.dat", mode));
            EXPECT_EQ(testing_support::host_rights("there.dat"), given);
        }
    }
}

// A child process started by the program must not receive its open files, so the descriptor has to
// carry the close-on-exec flag. The File does not show its host descriptor; the test finds it
// through /proc/self/fd, where each open descriptor is a link to its file.
TEST_F(DosFilesTest, FilesAreNotInheritedByChildren) {
    write_host_file("kept.txt", "x");
    File file("kept.txt", OpenMode::Read);
    ASSERT_TRUE(file);
    int flags_found = 0;
    for (const auto& link : fs::directory_iterator("/proc/self/fd")) {
        // With an error code a link that cannot be read gives an empty path, which matches
        // nothing, instead of an exception.
        std::error_code error;
        if (fs::read_symlink(link.path(), error) == folder() / "kept.txt") {
            const int fd = std::stoi(link.path().filename().string());
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            ++flags_found;
        }
    }
    // Exactly one match: with none, the flag check above would have been skipped and the test
    // would have passed without testing.
    EXPECT_EQ(flags_found, 1);
}

TEST_F(DosFilesTest, DeleteRemovesFilesOnly) {
    write_host_file("Old.Cfg", "x");
    fs::create_directory("dir");
    EXPECT_TRUE(delete_file("OLD.CFG"));
    EXPECT_FALSE(fs::exists("Old.Cfg"));
    EXPECT_FALSE(delete_file("OLD.CFG"));
    // DIR does match the folder dir, which must still be there afterwards.
    EXPECT_FALSE(delete_file("DIR"));
    EXPECT_TRUE(fs::exists("dir"));
}

TEST_F(DosFilesTest, IsDirectoryFollowsLinksAndMatchesAnyCase) {
    write_host_file("Page.Htm", "x");
    fs::create_directories("Web/Sub");
    fs::create_directory_symlink("Web/Sub", "linked");
    fs::create_symlink("missing", "dangling");
    // The empty path stands for the current folder, and a closing slash changes nothing for a
    // folder.
    for (const std::string_view folder : {"", "WEB", "web\\sub", "WEB/SUB/", "LINKED"}) {
        EXPECT_TRUE(is_directory(folder)) << folder;
    }
    // A closing backslash does not turn a file into a folder, and a link counts by what it leads
    // to, so the dangling one fails. No drive X is set up.
    for (const std::string_view other : {"PAGE.HTM", "PAGE.HTM\\", "NONE", "DANGLING", "X:\\"}) {
        EXPECT_FALSE(is_directory(other)) << other;
    }
}

using DosFileReplaceTest = DosTest;

mode_t access_rights(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky: 0100600
    // becomes 0600.
    return status.st_mode & 07777;
}

// The sequence for saving a file so that its name leads to either the old content or the new, not
// to a half-written one: the new text is complete and committed under a second name before it
// takes over the first.
TEST_F(DosFileReplaceTest, ANewFileTakesTheOldOnesRightsAndPlaceInOneStep) {
    write_host_file(folder() / "SETTINGS.CFG", "old");
    fs::permissions(folder() / "SETTINGS.CFG", fs::perms::owner_read | fs::perms::owner_write);
    const auto old_identity = file_identity("settings.cfg");
    {
        File fresh("settings2.cfg", OpenMode::Write);
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(copy_access_rights("settings.cfg", *fresh.handle()));
        EXPECT_TRUE(fresh.write("new"));
        // The commit comes after the write and while the handle is still open, since it covers
        // what was written through that handle.
        EXPECT_TRUE(commit_file(*fresh.handle()));
    }
    EXPECT_EQ(access_rights(folder() / "settings2.cfg"), 0600u);

    // The existing name, in another case, is the one replaced.
    EXPECT_TRUE(replace_file("settings2.cfg", "settings.cfg"));

    EXPECT_EQ(read_host_file(folder() / "SETTINGS.CFG"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
    // Another identity shows that the name now leads to the new file; rewriting the old one in
    // place would have kept it.
    EXPECT_NE(file_identity("settings.cfg"), old_identity);
    EXPECT_EQ(access_rights(folder() / "SETTINGS.CFG"), 0600u);
}

// A missing source, a source in another folder and a folder on either side are refused, with the
// source and target files left unchanged.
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
    EXPECT_FALSE(commit_file(99));
    EXPECT_FALSE(copy_access_rights("missing.cfg", 99));
}

// Letter case is ignored and the whole name must match, so *.htm does not take a.html. A ? stands
// for exactly one character, while * takes any number, dots and none included. A final .* also
// matches a name without an extension, which is why *.* finds README.
TEST(WildcardMatch, DosPatterns) {
    struct Case {
        std::string_view pattern;
        std::string_view name;
        bool matches;
    };
    // In a*b*c against axxbyyc the stars take xx and yy; without the last c the pattern has a
    // letter left over and fails. An empty pattern matches just the empty name.
    const Case cases[] = {
        {"*.htm", "A.HTM", true},
        {"*.htm", "a.htm", true},
        {"*.HTM", "index.Htm", true},
        {"*.htm", "a.html", false},
        {"*.htm", "a.txt", false},
        {"*.htm", "htm", false},
        {"*.*", "README", true},
        {"*.*", "a.b.c", true},
        {"*.*", "x.htm", true},
        {"*", "anything.at.all", true},
        {"?.htm", "a.htm", true},
        {"?.htm", "ab.htm", false},
        {"?.htm", ".htm", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"zarvo.cfg", "ZARVO.CFG", true},
        {"zarvo.cfg", "zarvo.cfg2", false},
        {"zarvo.cfg", "zarvo2.cfg", false},
        {"readme.*", "README", true},
        {"readme.*", "readme.txt", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"*b", "aaab", true},
        {"", "", true},
        {"", "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
    }
}

// Fills a folder web with plain files, names starting with a dot, which count as hidden, and
// folders, one of them named like a page. The names helper runs a whole search and returns what it
// found, in the order found.
class DirectorySearchTest : public DosTest {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        write_host_file("web/b.htm", "bb");
        write_host_file("web/A.HTM", "a");
        write_host_file("web/c.txt", "ccc");
        write_host_file("web/README", "r");
        write_host_file("web/.hidden.htm", "h");
        fs::create_directory("web/Sub.htm");
        fs::create_directory("web/.git");
    }

    static std::vector<std::string> names(std::string_view pattern, uint8_t attributes = 0) {
        std::vector<std::string> found;
        DirectorySearch search;
        // find_first already delivers an entry, so the entry is read before find_next moves on; a
        // false from either ends the loop.
        for (bool more = search.find_first(pattern, attributes); more; more = search.find_next()) {
            found.push_back(search.entry().name);
        }
        return found;
    }
};

using Names = std::vector<std::string>;

TEST_F(DirectorySearchTest, PlainFilesInNameOrder) {
    // The order is by character code, in which capitals come before small letters: A.HTM, README,
    // then b.htm.
    EXPECT_EQ(names("web\\*.htm"), (Names{"A.HTM", "b.htm"}));
    EXPECT_EQ(names("WEB/*.*"), (Names{"A.HTM", "README", "b.htm", "c.txt"}));
    EXPECT_EQ(names("web\\readme"), (Names{"README"}));
    EXPECT_EQ(names("web\\*.gif"), Names{});
    EXPECT_EQ(names("missing\\*.*"), Names{});
    // A path that ends in a backslash has no pattern left after the folder and finds nothing.
    EXPECT_EQ(names("web\\"), Names{});
}

// The attributes asked for widen a search instead of narrowing it: plain files are still found,
// and hidden names or folders join them. An entry with both attributes, such as .git, needs both
// to be asked for.
TEST_F(DirectorySearchTest, HiddenAndFoldersOnlyWhenAskedFor) {
    using namespace attribute;
    EXPECT_EQ(names("web\\*.htm", HIDDEN), (Names{".hidden.htm", "A.HTM", "b.htm"}));
    EXPECT_EQ(names("web\\*.htm", DIRECTORY), (Names{"A.HTM", "Sub.htm", "b.htm"}));
    EXPECT_EQ(names("web\\*", DIRECTORY), (Names{"A.HTM", "README", "Sub.htm", "b.htm", "c.txt"}));
    // A hidden folder needs both.
    EXPECT_EQ(names("web\\.g*", HIDDEN), Names{});
    EXPECT_EQ(names("web\\.g*", DIRECTORY), Names{});
    EXPECT_EQ(names("web\\.g*", HIDDEN | DIRECTORY), Names{".git"});
}

TEST_F(DirectorySearchTest, EntriesCarryAttributesAndSize) {
    // Nobody may write the file now, and that is what makes it read-only in DOS terms.
    fs::permissions("web/c.txt", fs::perms::owner_read | fs::perms::group_read);
    DirectorySearch search;
    ASSERT_TRUE(search.find_first("web\\*.txt"));
    EXPECT_EQ(search.entry().name, "c.txt");
    EXPECT_EQ(search.entry().size, 3u);
    EXPECT_EQ(search.entry().attributes, attribute::READ_ONLY);
    EXPECT_FALSE(search.find_next());

    ASSERT_TRUE(search.find_first("web\\b.htm"));
    // An ordinary writable file has no attributes at all, not even ARCHIVE.
    EXPECT_EQ(search.entry().attributes, 0);
    EXPECT_EQ(search.entry().size, 2u);

    ASSERT_TRUE(search.find_first("web\\sub.*", attribute::DIRECTORY));
    EXPECT_EQ(search.entry().attributes, attribute::DIRECTORY);
}

// A DOS entry has 32 bits for the size. Larger files report 0xFFFFFFFF, and a separate mark tells
// them from a file that really has that size.
TEST_F(DirectorySearchTest, SizesBeyondThirtyTwoBitsReadAsTheLargestAndAreMarked) {
    // 4294967296, one more than 32 bits can hold. UNDER.BIN at 4294967295 just fits and is not
    // marked; EXACT.BIN reports the same number but is.
    constexpr uintmax_t FOUR_GIB = uintmax_t{1} << 32;
    const struct {
        std::string_view name;
        uintmax_t size;
        uint32_t dos_size;
        bool beyond;
    } cases[] = {
        {"UNDER.BIN", FOUR_GIB - 1, 0xFFFFFFFFu, false},
        {"EXACT.BIN", FOUR_GIB, 0xFFFFFFFFu, true},
        {"OVER.BIN", FOUR_GIB + 5, 0xFFFFFFFFu, true},
        {"SMALL.BIN", 3, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder() / "web" / c.name;
        write_host_file(path, "");
        fs::resize_file(path, c.size);  // sparse: no data is written
        DirectorySearch search;
        ASSERT_TRUE(search.find_first("web\\" + std::string(c.name)));
        EXPECT_EQ(search.entry().size, c.dos_size);
        EXPECT_EQ(search.entry().beyond_dos_size, c.beyond);
        fs::remove(path);
    }
}

// Host entries that are neither files nor folders stay out of the results, even with every
// attribute asked for. They are not passed off as system files either.
TEST_F(DirectorySearchTest, PipesSocketsAndDanglingLinksAreNeverFoundAndNothingIsSystem) {
    using namespace attribute;
    ASSERT_EQ(::mkfifo("web/pipe.htm", 0644), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (folder() / "web" / "sock.htm").string();
    // The socket address has a small fixed array for the path, which must also hold the closing
    // zero copied below.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // Binding is what creates the socket's entry in the folder.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink(folder() / "gone.htm", "web/dangling.htm");
    const uint8_t everything = READ_ONLY | HIDDEN | SYSTEM | VOLUME | DIRECTORY | ARCHIVE;
    EXPECT_EQ(names("web\\*.htm"), (Names{"A.HTM", "b.htm"}));
    EXPECT_EQ(names("web\\*.htm", everything), (Names{".hidden.htm", "A.HTM", "Sub.htm", "b.htm"}));
    EXPECT_EQ(names("web\\p*", SYSTEM), Names{});
    DirectorySearch search;
    for (bool more = search.find_first("web\\*", everything); more; more = search.find_next()) {
        EXPECT_EQ(search.entry().attributes & SYSTEM, 0) << search.entry().name;
    }
    ::close(listener);
}

// The folder part of a pattern goes through the same mapping as other DOS paths: drive letters,
// paths relative to the current folder and .. are tried. A drive that is not set up finds nothing.
TEST_F(DirectorySearchTest, PatternFolderMapsLikeAnyPath) {
    BootOptions options;
    options.drives['C'] = folder().string();
    boot(options);
    EXPECT_EQ(names("C:\\WEB\\*.HTM"), (Names{"A.HTM", "b.htm"}));
    // From here on, patterns without a drive start in web.
    fs::current_path("web");
    EXPECT_EQ(names("*.htm"), (Names{"A.HTM", "b.htm"}));
    EXPECT_EQ(names("..\\web\\c.*"), Names{"c.txt"});
    EXPECT_EQ(names("C:*.*"), Names{});  // the drive's root holds only the folder
    EXPECT_EQ(names("D:\\*.*"), Names{});
}

}  // namespace
}  // namespace pc::dos::testing
