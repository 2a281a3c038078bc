/*
 * Tests how the dynamic-DNS entries are read from a configuration text, how that text is rewritten
 * with a new address, and how the rewritten file replaces the old one on disk. The first two work
 * on strings alone. The file tests run in a temporary folder made the current directory, because
 * rewrite_configuration_file takes only the address and finds the file itself.
 */
#include "dyndns/configuration_rewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pc/machine.h"
#include "server/configuration_entries.h"
#include "tests/support/host_files.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace dyndns;

// Splits a text with the server's own EntryReader, so the rewrite test compares entries as the
// server would read them and not as raw lines.
std::vector<std::string> entries_of(std::string_view text) {
    std::vector<std::string> entries;
    EntryReader reader(text);
    while (reader.has_data()) {
        entries.push_back(reader.next_entry());
    }
    return entries;
}

// A key counts wherever it stands in an entry, and mydomain is looked for before userpw, and
// userpw before dynip. So "userpw=me:mydomain" sets mydomain to "me:mydomain", the text after the
// "=", and a rootdir with "dynip" in its path sets dynip. An entry without "=" gives its whole
// text as the value.
TEST(DynamicDnsEntriesTest, TheFirstOfTheThreeKeysDecidesAndTheLastValueWins) {
    using Value = std::optional<std::string>;
    // An empty optional means that no entry held the key, while an empty string means that the
    // last such entry had an empty value, as "dynip=" after "dynip=1" does.
    struct Case {
        std::string file;
        Value mydomain, userpw, dynip;
    } cases[] = {
        {"mydomain=home.example\r\nuserpw=me:pw\r\ndynip=1.2.3.4\r\n", "home.example", "me:pw",
         "1.2.3.4"},
        {"mydomain= home \r\n", " home ", {}, {}},
        {"userpw=me:mydomain\r\n", "me:mydomain", {}, {}},
        {"mydomain=a.dynip.example\r\n", "a.dynip.example", {}, {}},
        {"rootdir=C:\\dynip\\www\r\n", {}, {}, "C:\\dynip\\www"},
        {";dynip=9.9.9.9\r\ndynip=1\r\ndynip=\r\n", {}, {}, ""},
        {"\"userpw=me:a,b\"\r\n", {}, "me:a,b", {}},
        {"dynip\r\n", {}, {}, "dynip"},
        {"rootdir=WWW\r\n", {}, {}, {}},
    };
    for (const Case& c : cases) {
        const auto got = read_dynamic_dns_entries(c.file);
        EXPECT_EQ(got.mydomain, c.mydomain) << c.file;
        EXPECT_EQ(got.userpw, c.userpw) << c.file;
        EXPECT_EQ(got.dynip, c.dynip) << c.file;
    }
}

// A line feed alone does not end an entry, so "dyndns=YES\ndynip=1" is one entry and is replaced
// whole. The byte 0x1A ends the text: the dynip entry behind it is not carried over, and only an
// empty entry is written in its place. Even a remark that mentions dynip is replaced.
TEST(ConfigurationRewriteTest, OneLinePerEntryAndTheDynipEntriesTakeTheAddress) {
    struct Case {
        std::string file;
        std::string rewritten;
    } cases[] = {
        {"dynip=1.2.3.4\r\n", "dynip=5.6.7.8\r\n"},
        {"dynip=\r\n", "dynip=5.6.7.8\r\n"},
        {"; dynip was set by hand\r\n", "dynip=5.6.7.8\r\n"},
        {"a,b\r\n", "a\r\nb\r\n"},
        {"   rootdir=C:\\WWW\r\n", "rootdir=C:\\WWW\r\n"},
        {"\"mydomain=x\" trailing\r\n", "mydomain=x\r\n"},
        {"log\tfile=YES\r\n", "logfile=YES\r\n"},
        {"userpw=me:pw  \r\n", "userpw=me:pw  \r\n"},
        // Entries that hold a comma or a line end, or begin with a blank, keep their quotes.
        {"\"userpw=me:a,b\"\r\n", "\"userpw=me:a,b\"\r\n"},
        {"\" mydomain=x\"\r\n", "\" mydomain=x\"\r\n"},
        {"\"userpw=a\rb\"\r\n", "\"userpw=a\rb\"\r\n"},
        // An entry read with its quotes, as one after a line feed is, keeps them: a tab (which
        // the reader drops) stands before it.
        {"a=1,\n\"rootdir=WWW\"\r\n", "a=1\r\n\t\"rootdir=WWW\"\r\n"},
        {"\n\"\x1A", "\t\"\r\n"},
        {"\t mydomain=\"x\"\r\n", "\t mydomain=\"x\"\r\n"},
        // Only what reads as the dynip entry is replaced: mydomain and userpw come first.
        {"mydomain=home.dynip.example\r\nuserpw=dynip:pw\r\nrootdir=C:\\dynip\r\n",
         "mydomain=home.dynip.example\r\nuserpw=dynip:pw\r\ndynip=5.6.7.8\r\n"},
        {";note, dynip=1.2.3.4,keepalive=YES\r\n", ";note\r\ndynip=5.6.7.8\r\nkeepalive=YES\r\n"},
        {"dyndns=YES\ndynip=1\r\n", "dynip=5.6.7.8\r\n"},
        {"mydomain=h\r\n", "mydomain=h\r\n"},
        {"\r\n\r\nkeepalive=YES", "\r\n\r\nkeepalive=YES\r\n"},
        {"isdn=YES\r\n\x1A"
         "dynip=1\r\n",
         "isdn=YES\r\n\r\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string rewritten = rewritten_configuration(c.file, "5.6.7.8");
        EXPECT_EQ(rewritten, c.rewritten) << c.file;
        // Read back, every entry is what it was, but for the dynip entries.
        const auto before = entries_of(c.file);
        const auto after = entries_of(rewritten);
        // Stops the test here when the counts differ, because the loop below indexes both lists by
        // the length of the first.
        ASSERT_EQ(before.size(), after.size()) << c.file;
        for (size_t i = 0; i < before.size(); ++i) {
            // Entries that now carry the new address are passed over; whether the right ones were
            // replaced is settled by the comparison with the expected text above.
            if (after[i] != "dynip=5.6.7.8") {
                EXPECT_EQ(after[i], before[i]) << c.file;
            }
        }
    }
    // An emptied address is written as an empty value.
    EXPECT_EQ(rewritten_configuration("dynip=1.2.3.4\r\n", ""), "dynip=\r\n");
}

// A PC whose current directory is a folder of the test's own.
class ConfigurationFileTest : public ::testing::Test {
  protected:
    // The members are built before this body runs, in the order folder_, previous_, machine_. So
    // previous_ holds the directory from before the change, and the machine boots while that one
    // is still current.
    ConfigurationFileTest() : previous_(fs::current_path()) { fs::current_path(folder_.path()); }
    // Leaves the folder before the members are destroyed, so it is no longer the current directory
    // when folder_ goes.
    ~ConfigurationFileTest() override { fs::current_path(previous_); }

    void write(const fs::path& name, std::string_view text) {
        testing_support::write_host_file(folder_ / name, text);
    }
    std::string read(const fs::path& name) {
        return testing_support::read_host_file(folder_ / name);
    }
    fs::perms rights(const fs::path& name) { return fs::status(folder_ / name).permissions(); }

    testing_support::TempFolder folder_{"rewrite"};
    fs::path previous_;
    pc::Machine machine_{pc::BootOptions::for_tests()};
};

// The file is found under its upper-case name and keeps that spelling, although the other tests
// use lower case.
TEST_F(ConfigurationFileTest, TheNewFileTakesThePlaceOfTheOldWithItsRights) {
    write("ZARVO.CFG", "mydomain=h\r\nuserpw=me:pw\r\ndynip=1.2.3.4\r\n");
    fs::permissions(folder_ / "ZARVO.CFG", fs::perms::owner_read | fs::perms::owner_write);
    write("zarvo2.cfg", "left by an earlier run");

    EXPECT_TRUE(rewrite_configuration_file("5.6.7.8"));

    EXPECT_EQ(read("ZARVO.CFG"), "mydomain=h\r\nuserpw=me:pw\r\ndynip=5.6.7.8\r\n");
    EXPECT_EQ(rights("ZARVO.CFG"), fs::perms::owner_read | fs::perms::owner_write);
    // A single directory entry shows two things at once: the leftover zarvo2.cfg is gone, and no
    // second file with a lower-case name was made beside ZARVO.CFG.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
}

TEST_F(ConfigurationFileTest, ANewFileLeftUnderTheNameIsNeverWrittenInto) {
    // Under this mask a file created with the usual 0666 would end up as 0644. The old file has
    // 0640, so finding 0640 afterwards shows that the rights were carried over and not left to the
    // mask.
    const testing_support::HostUmask mask(022);
    write("zarvo.cfg", "userpw=me:pw\r\ndynip=1.2.3.4\r\n");
    const fs::perms given = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(folder_ / "zarvo.cfg", given);
    // Whoever holds the file left there (here by a second name) sees nothing of the new one.
    write("held", "left by an earlier run");
    fs::create_hard_link(folder_ / "held", folder_ / "zarvo2.cfg");

    EXPECT_TRUE(rewrite_configuration_file("5.6.7.8"));

    EXPECT_EQ(read("held"), "left by an earlier run");
    // The count falls from 2 to 1 because the name zarvo2.cfg was detached from the old file;
    // writing through that name would have changed the text of "held" as well.
    EXPECT_EQ(fs::hard_link_count(folder_ / "held"), 1u);
    EXPECT_EQ(read("zarvo.cfg"), "userpw=me:pw\r\ndynip=5.6.7.8\r\n");
    EXPECT_EQ(rights("zarvo.cfg"), given);
    EXPECT_FALSE(fs::exists(folder_ / "zarvo2.cfg"));
}

TEST_F(ConfigurationFileTest, AFailedWriteLeavesTheOldFileUntouched) {
    const std::string settings = "userpw=me:pw\r\ndynip=1.2.3.4\r\n";
    write("zarvo.cfg", settings);
    // The new file cannot be made where a folder has its name.
    fs::create_directory(folder_ / "zarvo2.cfg");

    // The failure must be reported as false, with the old settings still complete, so that the
    // user's login is not lost with the address.
    EXPECT_FALSE(rewrite_configuration_file("5.6.7.8"));
    EXPECT_EQ(read("zarvo.cfg"), settings);

    // A link under the new name is not followed to write elsewhere.
    fs::remove(folder_ / "zarvo2.cfg");
    // The target has its own text, so a write that followed the link would show up as a change in
    // "elsewhere".
    write("elsewhere", "other");
    fs::create_symlink(folder_ / "elsewhere", folder_ / "zarvo2.cfg");
    EXPECT_TRUE(rewrite_configuration_file("5.6.7.8"));
    EXPECT_EQ(read("elsewhere"), "other");
    EXPECT_EQ(read("zarvo.cfg"), "userpw=me:pw\r\ndynip=5.6.7.8\r\n");
}

TEST_F(ConfigurationFileTest, NoFileToRewriteIsAFailureThatCreatesNothing) {
    EXPECT_FALSE(rewrite_configuration_file("5.6.7.8"));
    // Neither zarvo.cfg nor a leftover zarvo2.cfg may appear when there was nothing to rewrite.
    EXPECT_TRUE(fs::is_empty(folder_.path()));
}

}  // namespace
