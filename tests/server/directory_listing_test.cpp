/*
 * Checks the page the server makes when a folder is asked for and no default document is there.
 * Tests put files under the fixture's site() or drive_folder(), then either call
 * write_directory_listing directly or send request text through the fixture. The result is read
 * back in two places, LISTDIR.HTM in the listed folder and the body of the answer, and where both
 * are compared they must be the same bytes. The globals settings and ::request carry the
 * configuration in and the chosen path and size out; the leading :: tells the global from the
 * fixture's request() method.
 */
#include "server/directory_listing.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/server/routing_fixture.h"
#include "tests/support/file_size_limit.h"

namespace routing_tests {
namespace {

// Spelled out here rather than taken from the server, so a change to the page's opening markup
// fails the tests.
constexpr std::string_view PAGE_START = "<html><title>Directory listing</title><p><p><p>";

class ListingTest : public ServerFixture {};

// The heading keeps the case of the request, "sub", while the folder on the host is "SUB"; file
// names in the links come from the disk.
TEST_F(ListingTest, ListsOnlyHtmFilesBareWithTheServersPath) {
    write_file(drive_folder() / "WEB" / "SUB" / "A.HTM", "a");
    write_file(drive_folder() / "WEB" / "SUB" / "PIC.GIF", "gif");
    write_file(drive_folder() / "WEB" / "SUB" / "NOTES.TXT", "txt");
    // Ends in .HTM like a page, but a name that begins with a dot must stay out of the list.
    write_file(drive_folder() / "WEB" / "SUB" / ".HIDDEN.HTM", "hidden");
    // A folder whose name matches the pattern must not be listed as a file.
    fs::create_directories(drive_folder() / "WEB" / "SUB" / "DIR.HTM");
    settings.rootdir = "C:\\WEB\\";
    const Exchange answer = request("GET /sub/index.htm HTTP/1.1\r\n\r\n");
    const std::string page = std::string(PAGE_START) +
                             "<b>Listing directory: C:\\WEB\\sub\\</b><p>"
                             "<br><a href=\"A.HTM\">A.HTM</a><p></html>";
    // No INDEX.HTM exists in the folder, so the request ends at the listing page, under the root
    // taken from settings.rootdir.
    EXPECT_EQ(::request.request_path, "C:\\WEB\\sub\\LISTDIR.HTM");
    EXPECT_EQ(read_file(drive_folder() / "WEB" / "SUB" / "LISTDIR.HTM"), page);
    EXPECT_EQ(answer.body, page);
    EXPECT_EQ(::request.response_size, page.size());
}

TEST_F(ListingTest, EmptyDirectoryAndTheRootOfTheCurrentDirectory) {
    write_file(site() / "zarvo.cfg", "");
    // With the default document's name taken off nothing is left, so the current directory is
    // listed and the heading shows an empty path.
    EXPECT_EQ(write_directory_listing("INDEX.HTM").path, "LISTDIR.HTM");
    const std::string page = std::string(PAGE_START) + "<b>Listing directory: </b><p><p></html>";
    EXPECT_EQ(read_file(site() / "LISTDIR.HTM"), page);

    // The page written before now matches "*.htm" itself.
    write_directory_listing("index.htm");
    // The files are looked up while the page of the first call still exists, so the second page
    // holds a link to itself.
    EXPECT_EQ(read_file(site() / "LISTDIR.HTM"),
              std::string(PAGE_START) +
                  "<b>Listing directory: </b><p><br><a href=\"LISTDIR.HTM\">LISTDIR.HTM</a>"
                  "<p></html>");
}

TEST_F(ListingTest, HostNamesAreEscaped) {
    // These characters are legal in host file names but have a meaning in HTML.
    write_file(site() / "D<&>" / "x\"<b>&.htm", "x");
    // The returned path stays unescaped because it names a file; only the text put into the page
    // is escaped, in the heading, the href and the link text.
    EXPECT_EQ(write_directory_listing("D<&>\\").path, "D<&>\\LISTDIR.HTM");
    EXPECT_EQ(read_file(site() / "D<&>" / "LISTDIR.HTM"),
              std::string(PAGE_START) +
                  "<b>Listing directory: D&lt;&amp;&gt;\\</b><p>"
                  "<br><a href=\"x&quot;&lt;b&gt;&amp;.htm\">x&quot;&lt;b&gt;&amp;.htm</a>"
                  "<p></html>");
}

TEST_F(ListingTest, EveryIndexHtmIsRemovedFromThePath) {
    write_file(site() / "X" / "A.HTM", "a");
    // The blanks around the path are dropped and the name matches in any case, so " X\Index.Htm "
    // becomes "X\" and then "X\LISTDIR.HTM".
    EXPECT_EQ(write_directory_listing(" X\\Index.Htm ").path, "X\\LISTDIR.HTM");
    EXPECT_TRUE(fs::exists(site() / "X" / "LISTDIR.HTM"));
}

TEST_F(ListingTest, MissingDirectoryWritesNothing) {
    // A path is returned even though no page was written, so the path alone does not prove that
    // the file exists.
    EXPECT_EQ(write_directory_listing("NONE\\").path, "NONE\\LISTDIR.HTM");
    EXPECT_FALSE(fs::exists(site() / "NONE"));
}

struct LinkCase {
    std::string_view request;
    std::string_view link;  // the href of the listed folder's file A.HTM
};

// A browser resolves a bare name against the URL up to its last "/". From "/docs/" the link
// "A.HTM" leads to /docs/A.HTM, but from "/docs" it would lead to /A.HTM, the root's file, so that
// page needs the link "/docs/A.HTM".
TEST_F(ListingTest, LinksLeadToTheFilesFromTheUrlAskedFor) {
    write_file(site() / "A.HTM", "root a");
    write_file(site() / "DOCS" / "A.HTM", "docs a");
    write_file(site() / "DOCS" / "DEEP" / "A.HTM", "deep a");
    write_file(site() / "A&B" / "A.HTM", "a&b a");
    // Belongs to the case with the Host header, whose link must not show the ALPHA folder.
    write_file(site() / "ALPHA" / "DOCS" / "A.HTM", "alpha docs a");
    const LinkCase cases[] = {
        // Where bare names already work, the page is as it always was.
        {"GET / HTTP/1.1\r\n\r\n", "A.HTM"},
        {"GET /index.htm HTTP/1.1\r\n\r\n", "A.HTM"},
        {"GET /docs/ HTTP/1.1\r\n\r\n", "A.HTM"},
        {"GET /docs/INDEX.HTM HTTP/1.1\r\n\r\n", "A.HTM"},
        {"GET /docs\\ HTTP/1.1\r\n\r\n", "A.HTM"},
        // A folder asked for without its final "/": from the root, as the request named it.
        {"GET /docs HTTP/1.1\r\n\r\n", "/docs/A.HTM"},
        {"GET /DOCS/deep HTTP/1.1\r\n\r\n", "/DOCS/deep/A.HTM"},
        {"GET /docsINDEX.HTM HTTP/1.1\r\n\r\n", "/docs/A.HTM"},
        {"GET /docs/INDEX.HTM/ HTTP/1.1\r\n\r\n", "/docs/A.HTM"},
        {"GET /a&b HTTP/1.1\r\n\r\n", "/a&amp;b/A.HTM"},
        {"GET /docs HTTP/1.1\r\nHost: alpha.zarvo.test\r\n\r\n", "/docs/A.HTM"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.request);
        const Exchange answer = request(c.request);
        EXPECT_EQ(answer.status_line, STATUS_OK);
        const std::string link = "<a href=\"" + std::string(c.link) + "\">A.HTM</a>";
        // Looks for one link instead of comparing the whole page, since a folder listed by an
        // earlier case also holds its LISTDIR.HTM by now.
        EXPECT_NE(answer.body.find(link), std::string::npos) << answer.body;
        // The page saved in the folder is the page sent.
        EXPECT_EQ(read_file(pc::dos::host_path(::request.request_path).value()), answer.body);
    }
}

// Taking "INDEX.HTM" off these paths leaves a file or a name that does not exist, such as "A.HTM"
// from "/A.HTMINDEX.HTM". Neither can be listed, and no page may appear beside the file.
TEST_F(ListingTest, DefaultDocumentAfterAFileNameCreatesNothing) {
    write_file(site() / "A.HTM", "a");
    write_file(site() / "SUB" / "B.HTM", "b");
    const auto names = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(site())) {
            found.push_back(entry.path());
        }
        // Directory iteration has no fixed order, so both snapshots are sorted before they are
        // compared.
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<fs::path> before = names();
    for (const std::string_view path :
         {"/A.HTMINDEX.HTM", "/a.htmindex.htm", "/A.HTMINDEX.HTMINDEX.HTM", "/SUB/B.HTMINDEX.HTM",
          "/NONEINDEX.HTM", "/A.HTM/INDEX.HTM"}) {
        SCOPED_TRACE(path);
        const Exchange answer = request("GET " + std::string(path) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer.status_line, STATUS_NOT_FOUND);
        EXPECT_EQ(answer.body, "");
    }
    EXPECT_EQ(names(), before);
    // The part before the default document that names a directory lists that directory, inside it.
    EXPECT_EQ(request("GET /SUBINDEX.HTM HTTP/1.1\r\n\r\n").status_line, STATUS_OK);
    // "/SUBINDEX.HTM" leaves "SUB", a folder, and the separator is added so that the page lands
    // inside it and not beside it.
    EXPECT_EQ(::request.request_path, "SUB\\LISTDIR.HTM");
    EXPECT_TRUE(fs::exists(site() / "SUB" / "LISTDIR.HTM"));
}

TEST_F(ListingTest, ALinkSwitchedMeanwhileNeverListsNorWritesOutsideTheRoot) {
    write_file(site() / "INSIDE" / "INNER.HTM", "inner");
    write_file(drive_folder() / "OUTSIDE" / "SECRET.HTM", "secret");
    const fs::path link = site() / "RACEL";
    // The new link is made under a second name and then renamed over RACEL, so a request finds the
    // old target or the new one and never a missing link.
    const fs::path next = site() / "RACEL.NEW";
    fs::create_directory_symlink(site() / "INSIDE", link);
    // The link is switched between the two folders, each switch one step, while it is listed.
    std::atomic<bool> running = true;
    std::atomic<int> switches = 0;
    std::thread switcher([&] {
        // Starts with the outside folder because RACEL already points inside.
        for (bool outside = true; running; outside = !outside) {
            std::error_code ignored;
            fs::remove(next, ignored);
            fs::create_directory_symlink(outside ? drive_folder() / "OUTSIDE" : site() / "INSIDE",
                                         next, ignored);
            fs::rename(next, link, ignored);
            ++switches;
        }
    });
    // Counts the successful listings; without it the test would pass even if each request were
    // refused.
    int listed = 0;
    for (int i = 0; i < 1000; ++i) {
        const Exchange answer = request("GET /RACEL/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer.body.find("SECRET.HTM"), std::string::npos) << answer.body;
        if (answer.status_line == STATUS_OK) {
            ++listed;
            EXPECT_NE(answer.body.find("INNER.HTM"), std::string::npos) << answer.body;
        } else {
            // A request that meets the switch may be refused, but it may not be answered with the
            // other folder's names.
            EXPECT_EQ(answer.status_line, STATUS_NOT_FOUND);
        }
        ASSERT_FALSE(fs::exists(drive_folder() / "OUTSIDE" / "LISTDIR.HTM"));
    }
    // Must come before join(), since the switcher loops until it sees the flag cleared.
    running = false;
    switcher.join();
    EXPECT_GT(listed, 0);
    // With few switches the requests would hardly have met one, and the checks above would show
    // little.
    EXPECT_GT(switches, 100);
}

TEST_F(ListingTest, APageThatCannotBeWrittenWholeIsNotFoundNeverCutNorStale) {
    // An entry takes at least 73 bytes, a name of 27 or more twice plus 19 of markup, so 200 of
    // them need over 14,600 bytes, far above the limit of 4096.
    for (int i = 0; i < 200; ++i) {
        write_file(site() / "BIG" / ("PAGE_WITH_A_LONG_NAME_" + std::to_string(i) + ".HTM"), "p");
    }
    // An older page is already in place, so a failed write could also show itself by sending this
    // one.
    write_file(site() / "BIG" / "LISTDIR.HTM", "<html>a stale listing</html>");
    {
        // Limits file sizes until the end of this block; the requests after it run without the
        // limit.
        const testing_support::FileSizeLimit full_disk(4096);
        const Exchange answer = request("GET /BIG/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer.status_line, STATUS_NOT_FOUND);
        EXPECT_EQ(answer.body, "");
        EXPECT_EQ(::request.response_size, 0u);
        EXPECT_NE(answer.header.find("Content-Length: 0\r\n"), std::string::npos);
    }
    // Nothing cut is left behind to be fetched later either.
    EXPECT_FALSE(fs::exists(site() / "BIG" / "LISTDIR.HTM"));
    // Asking for the page by its own name must not bring back the old or a partial one.
    EXPECT_EQ(request("GET /BIG/LISTDIR.HTM HTTP/1.1\r\n\r\n").status_line, STATUS_NOT_FOUND);
    // With room again the whole page answers.
    const Exchange answer = request("GET /BIG/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.status_line, STATUS_OK);
    EXPECT_GT(answer.body.size(), 4096u);
    EXPECT_TRUE(answer.body.ends_with("<p></html>"));
    EXPECT_EQ(read_file(site() / "BIG" / "LISTDIR.HTM"), answer.body);
}

TEST_F(ListingTest, AListingPageNeverWritesOverTheServersOwnFiles) {
    write_file(site() / "zarvo.cfg", "userpw=me:secret\r\n");
    fs::create_directories(site() / "SUB");
    // A hard link gives the configuration file a second name, so opening SUB\LISTDIR.HTM for
    // writing would change zarvo.cfg itself.
    ASSERT_EQ(::link((site() / "zarvo.cfg").c_str(), (site() / "SUB" / "LISTDIR.HTM").c_str()), 0);
    const Exchange answer = request("GET /SUB/ HTTP/1.1\r\n\r\n");
    // The request is refused, and the contents below must be unchanged byte for byte.
    EXPECT_EQ(answer.status_line, STATUS_NOT_FOUND);
    EXPECT_EQ(read_file(site() / "zarvo.cfg"), "userpw=me:secret\r\n");
}

}  // namespace
}  // namespace routing_tests
