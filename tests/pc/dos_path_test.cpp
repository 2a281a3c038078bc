#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <vector>

#include "dos_test_fixture.h"
#include "pc/dos_files.h"

namespace pc::dos::testing {
namespace {

using DosPathTest = DosTest;

// A web folder with a page, and two links out of it into a private folder: the folder link
// "escape" and "key.htm", a link to the private file "key.txt".
void write_web_with_links_out() {
    testing_support::write_host_file("web/page.htm", "in");
    testing_support::write_host_file("private/key.txt", "secret");
    fs::create_directory_symlink("../private", "web/escape");
    fs::create_symlink("../private/key.txt", "web/key.htm");
}

TEST_F(DosPathTest, ComponentsMatchWithoutRegardToCase) {
    write_host_file("Web/Sub/Index.HTM", "x");
    struct Case {
        std::string_view dos_path;
        fs::path expected;
    };
    const Case cases[] = {
        {"web\\sub\\index.htm", "Web/Sub/Index.HTM"},
        {"WEB/SUB/INDEX.HTM", "Web/Sub/Index.HTM"},
        {"Web\\\\Sub//Index.HTM", "Web/Sub/Index.HTM"},      // doubled separators
        {".\\web\\.\\sub\\index.htm", "Web/Sub/Index.HTM"},  // "." components
        {"web\\nothere\\..\\sub\\index.htm", "Web/Sub/Index.HTM"},
        {"web\\sub\\NewPage.Htm", "Web/Sub/NewPage.Htm"},  // a new file takes the name as written
        {"web\\", "Web/"},                                 // a final separator names a folder
        {"web\\sub\\..\\..", "."},
        {"..\\x", "../x"},  // a relative path climbs from the current directory
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_path(c.dos_path), c.expected) << c.dos_path;
    }
}

TEST_F(DosPathTest, ExactNameWinsThenFolderThenByteOrder) {
    fs::create_directory("data");
    write_host_file("data/inner.txt", "folder");
    write_host_file("DATA", "file");
    EXPECT_EQ(host_path("data"), fs::path("data"));
    EXPECT_EQ(host_path("DATA"), fs::path("DATA"));
    // No exact match: with more to follow the folder is the one meant, else byte order decides,
    // whatever order the host lists them in.
    EXPECT_EQ(host_path("Data\\INNER.TXT"), fs::path("data/inner.txt"));
    EXPECT_EQ(host_path("Data\\"), fs::path("data/"));
    EXPECT_EQ(host_path("Data"), fs::path("DATA"));
    File file("Data\\inner.TXT", OpenMode::Read);
    ASSERT_TRUE(file);
    EXPECT_EQ(file.size(), 6u);
}

TEST_F(DosPathTest, LookupNeverLeavesTheFolderItLooksIn) {
    write_host_file("outside/secret.txt", "secret");
    fs::create_directory("inside");
    fs::create_directory_symlink("../outside", "inside/Link");
    BootOptions options;
    options.drives['C'] = (folder() / "inside").string();
    boot(options);
    // ".." is settled on the text: it climbs back over a link, never through it.
    EXPECT_EQ(host_path("inside\\LINK\\..\\secret.txt"), fs::path("inside/secret.txt"));
    EXPECT_FALSE(File("inside\\link\\..\\secret.txt", OpenMode::Read));
    // Nothing lies above a drive's root.
    EXPECT_EQ(host_path("C:\\..\\outside\\secret.txt"), std::nullopt);
    EXPECT_EQ(host_path("C:\\a\\..\\..\\outside\\secret.txt"), std::nullopt);
    EXPECT_EQ(host_path("C:..\\outside"), std::nullopt);
    EXPECT_EQ(host_path("C:\\a\\..\\x"), fs::path(folder() / "inside" / "x"));
    // The host root has nothing above it either.
    EXPECT_EQ(host_path("\\..\\..\\tmp"), fs::path("/tmp"));
}

TEST_F(DosPathTest, ControlBytesNameNothing) {
    write_host_file("a", "must not be opened");
    write_host_file("ab", "must not be opened");
    using namespace std::string_view_literals;
    for (const std::string_view dos_path :
         {"a\0b"sv, "a\0"sv, "a\nb"sv, "a\r"sv, "\x1f"sv, "a\tb"sv, "sub\\\x01"sv}) {
        EXPECT_EQ(host_path(dos_path), std::nullopt) << ::testing::PrintToString(dos_path);
        EXPECT_EQ(open_file(dos_path, OpenMode::Read), std::nullopt);
        EXPECT_EQ(open_file(dos_path, OpenMode::Write), std::nullopt);
        EXPECT_FALSE(delete_file(dos_path));
    }
    EXPECT_EQ(read_host_file("a"), "must not be opened");
    EXPECT_EQ(host_path(""), std::nullopt);
}

TEST_F(DosPathTest, DrivesMapToTheirHostFolders) {
    write_host_file("dos/Web/A.HTM", "page");
    BootOptions options;
    options.drives['c'] = (folder() / "dos").string();  // the letter in either case
    options.drives['E'] = (folder() / "dos" / "Web").string();
    boot(options);
    const fs::path root = folder() / "dos";
    EXPECT_EQ(host_path("C:\\WEB\\a.htm"), root / "Web/A.HTM");
    EXPECT_EQ(host_path("c:/web/A.HTM"), root / "Web/A.HTM");
    EXPECT_EQ(host_path("C:web\\a.htm"), root / "Web/A.HTM");
    EXPECT_EQ(host_path("C:\\"), root);
    EXPECT_EQ(host_path("C:"), root);
    EXPECT_EQ(host_path("e:a.htm"), root / "Web/A.HTM");
    EXPECT_EQ(host_path("D:\\WEB\\A.HTM"), std::nullopt);  // no PC_DRIVE_D
    EXPECT_EQ(host_path("1:\\x"), std::nullopt);
    File page("C:\\web\\a.htm", OpenMode::Read);
    ASSERT_TRUE(page);
    EXPECT_EQ(page.size(), 4u);
}

TEST_F(DosPathTest, LeadingSeparatorIsAbsoluteOnTheHost) {
    write_host_file("Site/Page.htm", "x");
    std::string dos = folder().string() + "\\site\\PAGE.HTM";
    for (char& c : dos) {
        c = c == '/' ? '\\' : c;
    }
    EXPECT_EQ(host_path(dos), folder() / "Site/Page.htm");
}

TEST_F(DosPathTest, StaysWithinFollowsEveryLink) {
    write_web_with_links_out();
    write_host_file("web2/page.htm", "sibling");
    fs::create_directory_symlink("web", "alias");
    EXPECT_TRUE(path_stays_within("WEB\\PAGE.HTM", "web"));
    EXPECT_TRUE(path_stays_within("web", "web"));
    EXPECT_TRUE(path_stays_within("web\\", "WEB\\"));
    EXPECT_TRUE(path_stays_within("alias\\page.htm", "web"));
    EXPECT_FALSE(path_stays_within("web2\\page.htm", "web"));
    EXPECT_FALSE(path_stays_within("web\\escape\\key.txt", "web"));
    EXPECT_FALSE(path_stays_within("web\\key.htm", "web"));
    EXPECT_FALSE(path_stays_within("web\\missing.htm", "web"));
    EXPECT_FALSE(path_stays_within("web\\page.htm", "missing"));
    EXPECT_TRUE(path_stays_within("web\\page.htm", "\\"));
    EXPECT_TRUE(path_stays_within("ALIAS\\PAGE.HTM", "web"));
    // A folder outside the root is not read for a name in another case.
    const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(::inotify_add_watch(events, "private", IN_OPEN), 0);
    EXPECT_FALSE(path_stays_within("web\\escape\\KEY.TXT", "web"));
    std::array<char, 4096> buffer{};
    EXPECT_LT(::read(events, buffer.data(), buffer.size()), 0) << "the folder was read";
    ::close(events);
    EXPECT_EQ(host_path("web\\escape\\KEY.TXT"), fs::path("web/escape/key.txt"));

    // The root's place is looked up again once it moved.
    fs::rename("web", "moved");
    fs::create_directory_symlink("private", "web");
    EXPECT_FALSE(path_stays_within("moved\\page.htm", "web"));
    EXPECT_TRUE(path_stays_within("web\\KEY.TXT", "web"));
}

TEST_F(DosPathTest, NameMadeRightAfterALookUpIsFoundInAnyCase) {
    // Lookups of a missing name in one folder, each right after a change of that folder: a
    // change within the same tick of the host's file clock must not be missed.
    fs::create_directory("web");
    EXPECT_EQ(host_path("web\\page.htm"), fs::path("web/page.htm"));
    write_host_file("web/PAGE.HTM", "new");
    EXPECT_EQ(host_path("web\\page.htm"), fs::path("web/PAGE.HTM"));
    fs::rename("web/PAGE.HTM", "web/Page.Htm");
    EXPECT_EQ(host_path("web\\page.htm"), fs::path("web/Page.Htm"));
    fs::remove("web/Page.Htm");
    EXPECT_EQ(host_path("web\\page.htm"), fs::path("web/page.htm"));
    EXPECT_EQ(file_identity("web\\page.htm"), std::nullopt);
}

TEST_F(DosPathTest, IdentityIsTheFileWhateverNameLeadsThere) {
    write_host_file("web/page.htm", "in");
    write_host_file("web/other.htm", "other");
    fs::create_symlink("page.htm", "web/link.htm");
    fs::create_hard_link("web/page.htm", "web/hard.htm");
    fs::create_symlink("missing.htm", "web/dangling.htm");
    const auto page = file_identity("WEB\\PAGE.HTM");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(file_identity("web\\page.htm"), page);
    EXPECT_EQ(file_identity("web\\link.htm"), page);
    EXPECT_EQ(file_identity("web\\hard.htm"), page);
    EXPECT_NE(file_identity("web\\other.htm"), page);
    EXPECT_EQ(file_identity("web\\dangling.htm"), std::nullopt);
    EXPECT_EQ(file_identity("web\\none.htm"), std::nullopt);
    EXPECT_EQ(file_identity("nothere\\page.htm"), std::nullopt);
    File file("web\\LINK.HTM", OpenMode::Read);
    EXPECT_EQ(file.identity(), page);
}

TEST_F(DosPathTest, OpenFileStaysWithinFollowsEveryLink) {
    write_web_with_links_out();
    write_host_file("web/sub/deep.htm", "deep");
    write_host_file("web2/page.htm", "sibling");
    fs::create_symlink("sub/deep.htm", "web/inner.htm");
    const auto within = [](std::string_view path, std::string_view root) {
        const File file(path, OpenMode::Read);
        return file.stays_within(root);
    };
    EXPECT_TRUE(within("WEB\\PAGE.HTM", "web"));
    EXPECT_TRUE(within("web\\sub\\deep.htm", "WEB\\"));
    EXPECT_TRUE(within("web\\inner.htm", "web"));
    EXPECT_TRUE(within("web\\page.htm", "."));
    EXPECT_FALSE(within("web2\\page.htm", "web"));
    EXPECT_FALSE(within("web\\escape\\key.txt", "web"));
    EXPECT_FALSE(within("web\\key.htm", "web"));
    EXPECT_FALSE(within("web\\missing.htm", "web"));
    EXPECT_FALSE(within("web\\page.htm", "missing"));
    EXPECT_FALSE(within("web\\page.htm", "web\\page.htm"));  // the root is a folder

    // The root's place is looked up again once it moved: a link now in its place leads to
    // the folder it names.
    fs::rename("web", "moved");
    fs::create_directory_symlink("private", "web");
    EXPECT_FALSE(within("moved\\page.htm", "web"));
    EXPECT_TRUE(within("web\\key.txt", "web"));
    fs::remove("web");
    fs::rename("moved", "web");
    EXPECT_TRUE(within("web\\page.htm", "web"));
    EXPECT_FALSE(within("private\\key.txt", "web"));
}

// The open's own record gives the size once; a file that grows meanwhile shows it at the next
// look.
TEST_F(DosPathTest, AFileOpenedWithinTellsItsSizeAsItGrows) {
    write_host_file("web/grows.log", "ab");
    File file = File::open_within("web\\grows.log", "web", {});
    ASSERT_TRUE(file);
    EXPECT_EQ(file.size(), 2u);
    write_host_file("web/grows.log", "abcde");
    EXPECT_EQ(file.size(), 5u);
    EXPECT_EQ(file.size(), 5u);
}

TEST_F(DosPathTest, OpenWithinOpensOnlyAPlainFileInsideTheRootThatIsNotExcluded) {
    write_web_with_links_out();
    write_host_file("web/own.cfg", "own");
    fs::create_symlink("page.htm", "web/link.htm");
    ASSERT_EQ(::mkfifo("web/pipe.htm", 0600), 0);
    const auto own = file_identity("web\\own.cfg");
    ASSERT_TRUE(own.has_value());
    const std::vector<FileIdentity> excluded = {*own};
    const auto read_all = [&](std::string_view dos_path) -> std::optional<std::string> {
        File file = File::open_within(dos_path, "web", excluded);
        if (!file) {
            return std::nullopt;
        }
        std::string text(16, '\0');
        text.resize(file.read(std::as_writable_bytes(std::span(text))));
        return text;
    };
    EXPECT_EQ(read_all("WEB\\PAGE.HTM"), "in");
    EXPECT_EQ(read_all("web\\LINK.HTM"), "in");
    EXPECT_EQ(read_all("web\\own.cfg"), std::nullopt);
    EXPECT_EQ(read_all("web\\key.htm"), std::nullopt);
    EXPECT_EQ(read_all("web\\escape\\key.txt"), std::nullopt);
    EXPECT_EQ(read_all("web\\pipe.htm"), std::nullopt);  // refused at once, never waited on
    EXPECT_EQ(read_all("web"), std::nullopt);
    EXPECT_EQ(read_all("web\\page.htm\\"), std::nullopt);
    EXPECT_EQ(read_all("web\\missing.htm"), std::nullopt);
    EXPECT_EQ(read_all("private\\key.txt"), std::nullopt);
    // The other forms of a root: the working folder, a final separator, a link to the folder.
    fs::create_directory_symlink("web", "site");
    const struct {
        std::string_view path, root;
        bool opens;
    } roots[] = {
        {"web\\page.htm", ".", true},
        {"web\\page.htm", "web\\", true},
        {"site\\page.htm", "site", true},
        {"site\\own.cfg", "site", false},
        {"site\\escape\\key.txt", "site", false},
        {"web\\page.htm", "site", true},
        {"WEB\\PAGE.HTM", "WEB\\", true},
        {"web\\page.htm", "web\\page.htm\\", false},
        {"web\\page.htm", "missing\\", false},
        {"site\\page.htm", "site\\", true},
    };
    for (const auto& [path, root, opens] : roots) {
        EXPECT_EQ(static_cast<bool>(File::open_within(path, root, excluded)), opens)
            << path << " within " << root;
        // The same on one look at the current folder, the root's look-up kept after the first.
        for (int time = 0; time < 2; ++time) {
            EXPECT_EQ(static_cast<bool>(
                          File::open_within(path, root, excluded, look_at_current_folder())),
                      opens)
                << path << " within " << root << " on a look at the current folder";
        }
    }
    // Nothing outside the root is opened, not even to be checked.
    const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(::inotify_add_watch(events, "private/key.txt", IN_OPEN), 0);
    EXPECT_EQ(read_all("web\\key.htm"), std::nullopt);
    EXPECT_EQ(read_all("web\\escape\\KEY.TXT"), std::nullopt);
    std::array<char, 4096> buffer{};
    EXPECT_LT(::read(events, buffer.data(), buffer.size()), 0) << "the file was opened";
    ::close(events);
}

// How many of this process's descriptors are open on the host file a path names now, or, with
// an empty path, on a file removed since it was opened.
int descriptors_open_on(const fs::path& path) {
    const std::string wanted = path.empty() ? std::string() : fs::absolute(path).string();
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        count += !error && (wanted.empty() ? target.ends_with(" (deleted)") : target == wanted);
    }
    return count;
}

TEST_F(DosPathTest, AFileKeptOpenWithinIsOpenedAfreshAfterAnyChangeOnItsWay) {
    const auto read_within = [](std::string_view dos_path,
                                std::span<const FileIdentity> excluded = {}) {
        File file = File::open_within(dos_path, "web", excluded, look_at_current_folder());
        std::optional<std::string> text;
        if (file) {
            text.emplace(16, '\0');
            text->resize(file.read(std::as_writable_bytes(std::span(*text))));
        }
        return text;
    };
    const struct {
        std::string_view change;
        std::function<void()> make;
        std::optional<std::string> then;
    } changes[] = {
        {"none", [] {}, "old"},
        {"grown", [] { write_host_file("web/page.htm", "old and more"); }, "old and more"},
        {"removed", [] { fs::remove("web/page.htm"); }, std::nullopt},
        {"replaced by a rename",
         [] {
             write_host_file("web/next.htm", "new");
             fs::rename("web/next.htm", "web/page.htm");
         },
         "new"},
        {"replaced by a link out of the root",
         [] {
             fs::remove("web/page.htm");
             fs::create_symlink("../private/key.txt", "web/page.htm");
         },
         std::nullopt},
        {"its folder moved away and another put in its place",
         [] {
             fs::rename("web", "old");
             write_host_file("web/page.htm", "other");
         },
         "other"},
        {"the current folder another", [] { fs::current_path("elsewhere"); }, "elsewhere"},
        {"made unreadable",
         [] {
             if (::geteuid() != 0) {  // its rights do not hold the superuser back
                 fs::permissions("web/page.htm", fs::perms::none);
             }
         },
         ::geteuid() != 0 ? std::nullopt : std::optional<std::string>("old")},
    };
    for (const auto& [change, make, then] : changes) {
        const fs::path here = fs::current_path();
        write_host_file("web/page.htm", "old");
        write_host_file("private/key.txt", "secret");
        write_host_file("elsewhere/web/page.htm", "elsewhere");
        // The first open watches its way, the second is kept open when it is closed.
        EXPECT_EQ(read_within("web\\page.htm"), "old") << change;
        EXPECT_EQ(read_within("web\\page.htm"), "old") << change;
        EXPECT_EQ(descriptors_open_on("web/page.htm"), 1) << change << ": kept open";
        make();
        EXPECT_EQ(read_within("web\\page.htm"), then) << change;
        EXPECT_EQ(descriptors_open_on({}), 0) << change << ": a removed file is still held";
        fs::current_path(here);
        std::error_code ignored;  // where it is left
        fs::permissions("web/page.htm", fs::perms::owner_all, ignored);
        for (const char* made : {"web", "old", "elsewhere", "private"}) {
            fs::remove_all(made);
        }
    }
    // A kept file is read on from where the last read ended.
    write_host_file("web/parts.htm", "abcdefghij");
    EXPECT_EQ(read_within("web\\parts.htm"), "abcdefghij");
    EXPECT_EQ(read_within("web\\parts.htm"), "abcdefghij");
    {
        File kept = File::open_within("web\\parts.htm", "web", {}, look_at_current_folder());
        std::array<char, 4> part{};
        std::string parts;
        for (int reads = 0; reads < 5; ++reads) {  // three reads hold it all
            parts.append(part.data(), kept.read(std::as_writable_bytes(std::span(part))));
        }
        EXPECT_EQ(parts, "abcdefghij");
        EXPECT_EQ(descriptors_open_on("web/parts.htm"), 1);
    }
    // A path that named nothing names what is made there, in any case.
    EXPECT_EQ(read_within("web\\gone.htm"), std::nullopt);
    EXPECT_EQ(read_within("web\\gone.htm"), std::nullopt);
    write_host_file("web/GONE.HTM", "made");
    EXPECT_EQ(read_within("web\\gone.htm"), "made");
    // A file excluded is refused even when kept open.
    write_host_file("web/page.htm", "old");
    EXPECT_EQ(read_within("web\\page.htm"), "old");
    EXPECT_EQ(read_within("web\\page.htm"), "old");
    const std::vector<FileIdentity> excluded = {*file_identity("web\\page.htm")};
    EXPECT_EQ(read_within("web\\page.htm", excluded), std::nullopt);
}

TEST_F(DosPathTest, TheLookAtTheCurrentFolderReadsAsTheFolderIsAfterAnyChangeOfIt) {
    const auto as_read_now = [] {
        struct stat record {};
        EXPECT_EQ(::stat(".", &record), 0);
        const CurrentFolderLook look = look_at_current_folder();
        return look.known && look.device == record.st_dev && look.inode == record.st_ino &&
               look.modified_seconds == record.st_mtim.tv_sec &&
               look.modified_nanoseconds == record.st_mtim.tv_nsec &&
               look.changed_seconds == record.st_ctim.tv_sec &&
               look.changed_nanoseconds == record.st_ctim.tv_nsec;
    };
    const struct {
        std::string_view change;
        std::function<void()> make;
    } changes[] = {
        {"a file made", [] { write_host_file("made.txt", "made"); }},
        {"a file renamed", [] { fs::rename("made.txt", "renamed.txt"); }},
        {"a file removed", [] { fs::remove("renamed.txt"); }},
        {"a folder made", [] { fs::create_directory("sub"); }},
        {"its rights changed", [] { fs::permissions(".", fs::perms::owner_all); }},
        {"its times set", [] { ::utimensat(AT_FDCWD, ".", nullptr, 0); }},
        {"another current folder", [] { fs::current_path("sub"); }},
    };
    for (const auto& [change, make] : changes) {
        EXPECT_TRUE(as_read_now()) << change;
        EXPECT_TRUE(as_read_now()) << change;  // kept
        make();
        EXPECT_TRUE(as_read_now()) << "after " << change;
    }
}

TEST_F(DosPathTest, KeptIdentitiesFollowEveryChangeOfTheirFolder) {
    const std::array<std::string_view, 3> names = {"own.cfg", "other.cfg", "own.log"};
    const auto identities = [&] { return file_identities(names); };
    EXPECT_TRUE(identities().empty());
    write_host_file("OWN.CFG", "own");
    const auto own = file_identity("own.cfg");
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(identities(), std::vector<FileIdentity>{*own});
    EXPECT_EQ(identities(), std::vector<FileIdentity>{*own});  // kept
    fs::rename("OWN.CFG", "own.log");
    write_host_file("own.cfg", "new");
    const auto renewed = file_identity("own.cfg");
    EXPECT_EQ(identities(), (std::vector<FileIdentity>{*renewed, *own}));
    // A link is followed afresh every time: its target may change with no change here.
    write_host_file("sub/a.cfg", "a");
    write_host_file("sub/b.cfg", "b");
    fs::create_symlink("sub/a.cfg", "other.cfg");
    EXPECT_EQ(identities()[1], file_identity("sub\\a.cfg"));
    fs::remove("sub/a.cfg");
    fs::rename("sub/b.cfg", "sub/a.cfg");
    EXPECT_EQ(identities()[1], file_identity("sub\\a.cfg"));
    fs::remove("own.cfg");
    fs::remove("own.log");
    fs::remove("other.cfg");
    EXPECT_TRUE(identities().empty());
}

TEST_F(DosPathTest, KeptIdentitiesWithAFolderFollowEveryFolderOnTheWay) {
    const std::array<std::string_view, 3> names = {"cgi\\in.dat", "cgi\\out.htm", "CGI\\IN.DAT"};
    const auto identities = [&] { return file_identities(names); };
    EXPECT_TRUE(identities().empty());  // no folder
    fs::create_directory("cgi");
    EXPECT_TRUE(identities().empty());  // no files in it
    write_host_file("cgi/in.dat", "in");
    const auto in = file_identity("cgi\\in.dat");
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(identities(), (std::vector<FileIdentity>{*in, *in}));  // the folder in another case
    EXPECT_EQ(identities(), (std::vector<FileIdentity>{*in, *in}));
    // Another folder under the same name: only what is in it counts.
    fs::rename("cgi", "old");
    fs::create_directory("cgi");
    write_host_file("cgi/out.htm", "out");
    const auto out = file_identity("cgi\\out.htm");
    EXPECT_EQ(identities(), std::vector<FileIdentity>{*out});
    // A file replaced in the folder.
    write_host_file("cgi/new.htm", "new");
    fs::rename("cgi/new.htm", "cgi/out.htm");
    const auto renewed = file_identity("cgi\\out.htm");
    ASSERT_NE(renewed, out);
    EXPECT_EQ(identities(), std::vector<FileIdentity>{*renewed});
    // A link on the way is followed afresh every time.
    fs::remove_all("cgi");
    fs::create_directory_symlink("old", "cgi");
    EXPECT_EQ(identities(), (std::vector<FileIdentity>{*in, *in}));
    fs::remove("old/in.dat");
    EXPECT_TRUE(identities().empty());
    fs::remove("cgi");
    write_host_file("cgi", "a file where the folder was");
    EXPECT_TRUE(identities().empty());
}

}  // namespace
}  // namespace pc::dos::testing
