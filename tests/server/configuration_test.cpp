/*
 * Writes small zarvo.cfg files into the server's folder, has read_configuration parse them and
 * compares the global settings with the expected ones. The settings are copied into a plain
 * struct, so a case checks all eight values at once and also catches an entry that changes the
 * wrong one. State is global, so it has to be reset before a new file is read. Further tests cover
 * a missing file, a web root without pages and the opening of the log.
 */
#include "server/configuration.h"

#include "pc/program.h"
#include "server/request_log.h"
#include "tests/server/routing_fixture.h"

namespace routing_tests {
namespace {

// The defaults let a case name just the values it expects to change; the rest must then be empty
// or 0.
struct Settings {
    std::string mydomain{}, userpw{}, dynip{}, rootdir{};
    int16_t dyndns = 0, keepalive = 0, logfile = 0, isdn = 0;
    bool operator==(const Settings&) const = default;
};

// Lets a failed comparison print both sides in readable form.
std::ostream& operator<<(std::ostream& out, const Settings& s) {
    return out << "mydomain=[" << s.mydomain << "] userpw=[" << s.userpw << "] dynip=[" << s.dynip
               << "] rootdir=[" << s.rootdir << "] dyndns=" << s.dyndns
               << " keepalive=" << s.keepalive << " logfile=" << s.logfile << " isdn=" << s.isdn;
}

// The order must follow the declaration in Settings: the members share types, so two swapped
// values would still compile.
Settings current_settings() {
    return {settings.mydomain, settings.userpw,    settings.dynip,   settings.rootdir,
            settings.dyndns,   settings.keepalive, settings.logfile, settings.isdn};
}

struct ConfigCase {
    std::string_view file;
    Settings expected;
};

class ConfigurationTest : public ServerFixture {
  protected:
    // Cases that set rootdir to C:\WWW need a file there, since a web root without one ends the
    // program.
    ConfigurationTest() { write_file(drive_folder() / "WWW" / "INDEX.HTM", "index"); }

    // The reset comes first so that no value from the previous case survives into this one.
    void read(std::string_view file_text) {
        reset_server_state();
        write_file(site() / "zarvo.cfg", file_text);
        read_configuration();
    }
};

TEST_F(ConfigurationTest, EntriesSetTheirKeys) {
    // Commas and carriage returns separate entries, and a key counts wherever it stands in its
    // entry, so "userpw=me:mydomain" sets mydomain. Without "=" the whole entry is the value. A
    // repeated text key takes the last value, but a later NO does not clear a switch. A semicolon
    // silences its entry up to the next comma, and the byte 1A ends the file.
    const ConfigCase cases[] = {
        {"dynip=1.2.3.4\r\n", {.dynip = "1.2.3.4"}},
        // "dynip" is looked for before "rootdir".
        {"rootdir=C:\\dynip\\www\r\n", {.dynip = "C:\\dynip\\www"}},
        {"userpw=me:mydomain\r\n", {.mydomain = "me:mydomain"}},
        {"userpw=me:secret\r\n", {.userpw = "me:secret"}},
        {"ISDN=yes\r\n", {.isdn = 1}},
        {"isdn=1\r\n", {}},
        {"KEEPALIVE=yes\r\n", {}},
        {"keepalive=yEs\r\n", {.keepalive = 1}},
        {"logfile = YES\r\n", {}},
        {"logfile=Yes\r\n", {.logfile = 1}},
        {"dyndns=YES\r\ndyndns=NO\r\n", {.dyndns = 1}},
        {"rootdir= C:\\WWW \r\n", {.rootdir = "C:\\WWW\\"}},
        {"rootdir=C:\\WWW\\\r\n", {.rootdir = "C:\\WWW\\"}},
        {";keepalive=YES\r\n", {}},
        {";note, keepalive=YES\r\n", {.keepalive = 1}},
        {"   mydomain=a.example  \r\n", {.mydomain = "a.example  "}},
        {"mydomain\r\n", {.mydomain = "mydomain"}},
        {"dynip=1, mydomain=x,userpw=y\r\n", {.mydomain = "x", .userpw = "y", .dynip = "1"}},
        {"dynip=1\r\ndynip=2\r\n", {.dynip = "2"}},
        {"dynip=1\rmydomain=2\r\n", {.mydomain = "2", .dynip = "1"}},
        // Tabs and line feeds inside an entry are dropped, so these lines join.
        {"my\tdomain=a\nb\r\n", {.mydomain = "ab"}},
        {"dynip=1\nmydomain=2\r\n", {.mydomain = "1mydomain=2"}},
        {"\"mydomain=a,b\" rest, userpw=c\r\n", {.mydomain = "a,b", .userpw = "c"}},
        {"\";dynip=1\"\r\n", {}},
        {"dynip=1\x1Amydomain=2\r\n", {.dynip = "1"}},
        {"dynip=1\r\n   ", {.dynip = "1"}},
        {"dynip=\r\n", {}},
        {"no keys here\r\n", {}},
        {"", {}},
    };
    for (const ConfigCase& c : cases) {
        read(c.file);
        EXPECT_EQ(current_settings(), c.expected) << "file: " << c.file;
    }
}

TEST_F(ConfigurationTest, MissingFileKeepsTheDefaultsAfterAPause) {
    // A marker value: it must survive, as no file means no setting is touched.
    settings.dynip = "left alone";
    const uint64_t waited_before = pc::manual_clock::waited_us();
    read_configuration();
    // The pause of 1.5 seconds passes on the manual clock, so the test itself does not wait.
    EXPECT_EQ(pc::manual_clock::waited_us() - waited_before, 1'500'000u);
    EXPECT_EQ(pc::console::row_text(2).substr(0, 23), "No zarvo.cfg file found");
    EXPECT_EQ(pc::console::where_y(), 4);
    EXPECT_EQ(settings.dynip, "left alone");
    EXPECT_FALSE(request_log.log_file);
    // A directory of that name does not count.
    fs::create_directory(site() / "zarvo.cfg");
    read_configuration();
    // Counted from the same start, so two pauses add up to 3 seconds.
    EXPECT_EQ(pc::manual_clock::waited_us() - waited_before, 3'000'000u);
}

TEST_F(ConfigurationTest, MissingWebRootEndsTheProgram) {
    // A folder that holds just another folder is refused like one that does not exist.
    fs::create_directories(drive_folder() / "ONLYDIRS" / "SUB");
    for (const std::string_view file : {"rootdir=C:\\NONE\r\n", "rootdir=C:\\ONLYDIRS\r\n"}) {
        SCOPED_TRACE(file);
        // Otherwise the message of the first pass could satisfy the check of the second.
        pc::console::clear_screen();
        reset_server_state();
        write_file(site() / "zarvo.cfg", file);
        // The end of the program arrives as an exception; reaching the line after the call means
        // that the bad root was accepted.
        try {
            read_configuration();
            ADD_FAILURE() << "the program went on";
        } catch (const pc::ProgramExit& exit) {
            EXPECT_NE(exit.code, 0);
        }
        EXPECT_EQ(pc::console::row_text(1).substr(0, 28), "Web page directory not found");
    }
}

TEST_F(ConfigurationTest, LogIsOpenedForAppendingWithASeparatorLine) {
    write_file(site() / "zarvo.log", "earlier\r\n");
    read("logfile=YES\r\n");
    ASSERT_TRUE(request_log.log_file);
    // Written through the handle the server opened, to show that it stands behind the separator
    // line.
    pc::dos::write_file(*request_log.log_file, "next");
    reset_server_state();
    EXPECT_EQ(read_file(site() / "zarvo.log"),
              "earlier\r\n" + std::string(70, '\xC4') + "\r\nnext");
}

}  // namespace
}  // namespace routing_tests
