#include "server/directory_listing.h"

#include "tests/server/routing_fixture.h"

namespace routing_tests {
namespace {

constexpr std::string_view PAGE_START = "<html><title>Directory listing</title><p><p><p>";

class ListingTest : public ServerFixture {};

TEST_F(ListingTest, ListsOnlyHtmFilesBareWithTheServersPath) {
    write_file(drive_folder() / "WEB" / "SUB" / "A.HTM", "a");
    write_file(drive_folder() / "WEB" / "SUB" / "PIC.GIF", "gif");
    write_file(drive_folder() / "WEB" / "SUB" / "NOTES.TXT", "txt");
    write_file(drive_folder() / "WEB" / "SUB" / ".HIDDEN.HTM", "hidden");
    fs::create_directories(drive_folder() / "WEB" / "SUB" / "DIR.HTM");
    settings::rootdir = "C:\\WEB\\";
    const Exchange answer = request("GET /sub/index.htm HTTP/1.1\r\n\r\n");
    const std::string page = std::string(PAGE_START) +
                             "<b>Listing directory: C:\\WEB\\sub\\</b><p>"
                             "<br><a href=\"A.HTM\">A.HTM</a><p></html>";
    EXPECT_EQ(request::request_path, "C:\\WEB\\sub\\LISTDIR.HTM");
    EXPECT_EQ(read_file(drive_folder() / "WEB" / "SUB" / "LISTDIR.HTM"), page);
    EXPECT_EQ(answer.body, page);
    EXPECT_EQ(request::response_size, page.size());
}

TEST_F(ListingTest, EmptyDirectoryAndTheRootOfTheCurrentDirectory) {
    write_file(site() / "zarvo.cfg", "");
    request::request_path = "INDEX.HTM";
    write_directory_listing();
    const std::string page = std::string(PAGE_START) + "<b>Listing directory: </b><p><p></html>";
    EXPECT_EQ(request::request_path, "LISTDIR.HTM");
    EXPECT_EQ(read_file(site() / "LISTDIR.HTM"), page);

    // The page written before now matches "*.htm" itself.
    request::request_path = "index.htm";
    write_directory_listing();
    EXPECT_EQ(read_file(site() / "LISTDIR.HTM"),
              std::string(PAGE_START) +
                  "<b>Listing directory: </b><p><br><a href=\"LISTDIR.HTM\">LISTDIR.HTM</a>"
                  "<p></html>");
}

TEST_F(ListingTest, HostNamesAreEscaped) {
    write_file(site() / "D<&>" / "x\"<b>&.htm", "x");
    request::request_path = "D<&>\\";
    write_directory_listing();
    EXPECT_EQ(read_file(site() / "D<&>" / "LISTDIR.HTM"),
              std::string(PAGE_START) +
                  "<b>Listing directory: D&lt;&amp;&gt;\\</b><p>"
                  "<br><a href=\"x&quot;&lt;b&gt;&amp;.htm\">x&quot;&lt;b&gt;&amp;.htm</a>"
                  "<p></html>");
    EXPECT_EQ(request::request_path, "D<&>\\LISTDIR.HTM");
}

TEST_F(ListingTest, EveryIndexHtmIsRemovedFromThePath) {
    write_file(site() / "X" / "A.HTM", "a");
    request::request_path = " X\\Index.Htm ";
    write_directory_listing();
    EXPECT_EQ(request::request_path, "X\\LISTDIR.HTM");
    EXPECT_TRUE(fs::exists(site() / "X" / "LISTDIR.HTM"));
}

TEST_F(ListingTest, MissingDirectoryWritesNothing) {
    request::request_path = "NONE\\";
    write_directory_listing();
    EXPECT_EQ(request::request_path, "NONE\\LISTDIR.HTM");
    EXPECT_FALSE(fs::exists(site() / "NONE"));
}

}  // namespace
}  // namespace routing_tests
