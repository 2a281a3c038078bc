// The decisions the server and its site check share (routing, listings, settings entries,
// content types, program paths), and the check's own texts.

#include "server/site_check.h"

#include <optional>

#include "pc/dos_environment.h"
#include "server/cgi_gateway.h"
#include "server/configuration.h"
#include "server/directory_listing.h"
#include "tests/server/routing_fixture.h"

namespace routing_tests {
namespace {

// The headers must bring their own line ends; the last "\r\n" here is the blank line that closes
// the header block.
std::string get(std::string_view path, std::string_view headers = "Host: 127.0.0.1\r\n") {
    return "GET " + std::string(path) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
}

// A method mark counts wherever it stands, so HEADINGS.HTM is a Head request and POSTER.HTM a Cgi
// one. The character before "HTTP", normally a space, is cut along with the rest: "/MYHTTP.HTM"
// leaves "M", and "/HTTPDOCS/x.htm" leaves nothing and so gets the index page. Percent codes stay
// undecoded, Cgi requests are answered from the exchange page outside the root, and the host
// alpha.zarvo.test adds the folder ALPHA.
TEST(RequestRouteTest, DropKindMarkAndPathAsRoutingDecides) {
    // The root is put straight in front of the file name, so it carries its own trailing
    // backslash.
    settings.rootdir = "WWW\\";
    const struct {
        std::string request;
        DropReason drop;
        RequestKind kind;
        std::string_view mark;
        std::string path;
    } cases[] = {
        {get("/"), DropReason::None, RequestKind::Plain, "", "WWW\\INDEX.HTM"},
        {get("/sub/a.htm"), DropReason::None, RequestKind::Plain, "", "WWW\\sub\\a.htm"},
        {get("/Annual%20Report.txt"), DropReason::None, RequestKind::Plain, "",
         "WWW\\Annual%20Report.txt"},
        {get("/HEADINGS.HTM"), DropReason::None, RequestKind::Head, "HEAD", "WWW\\HEADINGS.HTM"},
        {get("/POSTER.HTM"), DropReason::None, RequestKind::Cgi, "POST", "CGI_BIN\\CGI_OUT.HTM"},
        {get("/cgi_bin/f.bat?a=1&b=2"), DropReason::None, RequestKind::Cgi, "?",
         "CGI_BIN\\CGI_OUT.HTM"},
        {"PUT /a.htm HTTP/1.1\r\n\r\n", DropReason::None, RequestKind::Refused, "PUT",
         "WWW\\a.htm"},
        {"DELETE /a.htm HTTP/1.1\r\n\r\n", DropReason::None, RequestKind::Refused, "DELETE",
         "WWW\\a.htm"},
        // The path ends before the first "HTTP", wherever it stands.
        {get("/HTTPDOCS/x.htm"), DropReason::None, RequestKind::Plain, "", "WWW\\INDEX.HTM"},
        {get("/MYHTTP.HTM"), DropReason::None, RequestKind::Plain, "", "WWW\\M"},
        {get("/notes..txt"), DropReason::ParentMark, RequestKind::Plain, "", ""},
        {get("/12:30.txt"), DropReason::Drive, RequestKind::Plain, "", ""},
        {get("//etc/passwd"), DropReason::HostRoot, RequestKind::Plain, "", ""},
        {"GET /a.htm\r\n\r\n", DropReason::NoProtocol, RequestKind::Plain, "", ""},
        {get("/", "Host: alpha.zarvo.test\r\n"), DropReason::None, RequestKind::Plain, "",
         "WWW\\ALPHA\\INDEX.HTM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const RequestRoute route = route_request(c.request);
        EXPECT_EQ(route.drop, c.drop);
        // A dropped request is judged by its reason alone; the kind, mark and path in those rows
        // are only fillers.
        if (c.drop != DropReason::None) {
            continue;
        }
        EXPECT_EQ(route.request_class.kind, c.kind);
        EXPECT_EQ(route.request_class.mark, c.mark);
        EXPECT_EQ(route.path, c.path);
    }
    // A plain TEST has no fixture to reset the settings, so the root would otherwise leak into the
    // tests that follow.
    settings.rootdir.clear();
}

// A missed path is listed either as an index page, which stays as it is, or as a folder, which
// gains a backslash if it has none: "WWW\\SUB" becomes "WWW\\SUB\\". The directory is what remains
// up to the last backslash, so "INDEX.HTM" alone gives an empty one, the current directory. No
// value means that no listing is made, as for a missing a.htm or for LISTDIR.HTM itself.
TEST(ListingDecisionTest, WhichPathsAreListedAndWhichDirectory) {
    const struct {
        std::string_view missed;
        std::optional<std::string> listed;
        std::string directory;
    } cases[] = {
        {"WWW\\SUB\\", "WWW\\SUB\\", "WWW\\SUB\\"},
        {"WWW\\SUB", "WWW\\SUB\\", "WWW\\SUB\\"},
        {"WWW\\photo.gif", "WWW\\photo.gif\\", "WWW\\photo.gif\\"},
        {"WWW\\INDEX.HTM", "WWW\\INDEX.HTM", "WWW\\"},
        {"WWW\\sub\\index.htm", "WWW\\sub\\index.htm", "WWW\\sub\\"},
        {"INDEX.HTM", "INDEX.HTM", ""},
        {"WWW\\a.htm", std::nullopt, ""},
        {"WWW\\LISTDIR.HTM", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missed);
        const std::optional<std::string> listed = listing_request_path(c.missed);
        EXPECT_EQ(listed, c.listed);
        // Only a listed path has a directory to ask for; the optional is empty otherwise.
        if (listed) {
            EXPECT_EQ(listing_directory(*listed), c.directory);
        }
    }
}

// A key is found anywhere in the entry, not just before the "=": "rootdir=C:\\dynip\\www" sets
// dynip, and "userpw=me:mydomain" sets mydomain. Keys must be in lower case, except isdn, which
// matches in any case. The value is what follows the "=", or the whole entry if there is none, and
// of the rows here only rootdir has its blanks trimmed. A switch goes on for exactly "yes" in any
// case, so " YES" and "YES " leave it off.
TEST(EntryEffectTest, KeyValueAndSwitchOfEachEntry) {
    const struct {
        std::string_view entry;
        std::string_view key;  // empty: sets nothing
        std::string_view value;
        bool switches_on;
        bool comment;
    } cases[] = {
        {"rootdir= WWW ", "rootdir", "WWW", false, false},
        {"rootdir=C:\\dynip\\www", "dynip", "C:\\dynip\\www", false, false},
        {"userpw=me:mydomain", "mydomain", "me:mydomain", false, false},
        {"mydomain= a.example ", "mydomain", " a.example ", false, false},
        {"logfile=yEs", "logfile", "yEs", true, false},
        {"logfile = YES", "logfile", " YES", false, false},
        {"logfile=YES ", "logfile", "YES ", false, false},
        {"logfile", "logfile", "logfile", false, false},
        {"ISDN=yes", "isdn", "yes", true, false},
        {"KEEPALIVE=yes", "", "", false, false},
        {"Isdn=YES", "isdn", "YES", true, false},
        {"isdn=1", "isdn", "1", false, false},
        {"logfile=on", "logfile", "on", false, false},
        {"dyndns=YES ", "dyndns", "YES ", false, false},
        {"MYDOMAIN=x", "", "", false, false},
        {"USERPW=x", "", "", false, false},
        {"DynIP=x", "", "", false, false},
        {"ROOTDIR=WWW", "", "", false, false},
        {"DYNDNS=YES", "", "", false, false},
        {"LOGFILE=YES", "", "", false, false},
        {"port=8080", "", "", false, false},
        {";keepalive=YES", "", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const EntryEffect effect = entry_effect(c.entry);
        EXPECT_EQ(effect.comment, c.comment);
        // A null setting means the entry sets nothing; it is compared as an empty key so that one
        // table column covers both outcomes.
        EXPECT_EQ(effect.setting == nullptr ? std::string_view() : effect.setting->key, c.key);
        if (effect.setting != nullptr) {
            EXPECT_EQ(effect.value, c.value);
            EXPECT_EQ(effect.switches_on, c.switches_on);
        }
    }
}

// The mark is searched for in the whole path, folders included, and not only at its end.
// "MY.JPEGS\\INDEX.HTM" is therefore decided by ".JP", and "notes.txt.html" by ".TXT". Case does
// not matter, as photo.jpeg shows.
TEST(ContentTypeRuleTest, TheRowThatDecidesAPath) {
    const struct {
        std::string_view path;
        std::string_view mark;  // empty: the default type
    } cases[] = {
        {"WWW\\logo.svg", ""},           {"WWW\\app.js", ""},
        {"WWW\\photo.jpeg", ".JP"},      {"WWW\\MY.JPEGS\\INDEX.HTM", ".JP"},
        {"WWW\\DATA.AUTUMN.HTM", ".AU"}, {"WWW\\notes.txt.html", ".TXT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const ContentTypeRule* rule = content_type_rule_for(c.path);
        EXPECT_EQ(rule == nullptr ? std::string_view() : rule->mark, c.mark);
        // Ties the two functions together: the type sent must be the one from the row found, or
        // the default where no row matches, as for .svg and .js.
        EXPECT_EQ(content_type_for(c.path),
                  rule == nullptr ? DEFAULT_CONTENT_TYPE : rule->content_type);
    }
}

// The base constructor runs first and leaves a listening connection recorded in the server's
// state; the second reset lets the check start from fresh state. The current directory is still
// the site folder, which is where the tests put their files.
class SiteCheckTest : public ServerFixture {
  protected:
    SiteCheckTest() { reset_server_state(); }

    static std::string report() { return report_text(check_site()); }
};

// The files with a blank in the name and with the overlong name are really created, so those rows
// are refused for their names and not for being absent. "cgi_bin\\form" passes although the file
// is FORM.BAT: the extension may be left out and case does not matter.
TEST_F(SiteCheckTest, ProgramPathRefusals) {
    write_file(site() / "cgi_bin" / "FORM.BAT", "echo");
    write_file(site() / "cgi_bin" / "my form.bat", "echo");
    // With "cgi_bin\\" in front the path comes to 98 characters.
    const std::string long_name(90, 'A');
    write_file(site() / "cgi_bin" / long_name, "echo");
    const struct {
        std::string path;
        ProgramRefusal refusal;
    } cases[] = {
        {"cgi_bin\\FORM.BAT", ProgramRefusal::None},
        {"cgi_bin\\form", ProgramRefusal::None},
        {"cgi_bin\\my form.bat", ProgramRefusal::Characters},
        {"cgi_bin\\" + long_name, ProgramRefusal::TooLong},
        {"cgi_bin\\none.exe", ProgramRefusal::Missing},
        {"other\\FORM.BAT", ProgramRefusal::Placement},
        {"\\cgi_bin\\FORM.BAT", ProgramRefusal::Placement},
        {"cgi_bin\\..\\FORM.BAT", ProgramRefusal::Placement},
        {"", ProgramRefusal::Empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(cgi_program_refusal(c.path), c.refusal);
        // The yes-or-no answer must agree with the reason: allowed exactly when there is no
        // refusal.
        EXPECT_EQ(cgi_program_allowed(c.path), c.refusal == ProgramRefusal::None);
    }
}

TEST_F(SiteCheckTest, TheCredentialIsNeverShownWhateverEntryCarriesIt) {
    write_file(site() / "INDEX.HTM", "home");
    // Each line brings the password into the report by another route: a second key inside the
    // value, a key in the wrong case, a comma or a bare line feed that breaks the entry, or a
    // second setting on the same line.
    write_file(site() / "zarvo.cfg",
               "userpw=joe:s3cretA\r\n"
               "userpw=joe:mydomain-s3cretB\r\n"
               "USERPW=joe:s3cretC\r\n"
               "userpw=joe:s3cr,etD\r\n"
               "userpw= joe:s3cretE\r\n"
               "userpw=joe\n:s3cretF\r\n"
               "userpw=joe:s3c,retG=x,retH\r\n"
               "logfile=YES USERPW=s3cretI\r\n");
    const std::string text = report();
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    // A comma inside the password leaves pieces without "s3cr", which the first search would miss,
    // so the tails are looked for on their own.
    for (const std::string_view rest : {"etD", "retG", "retH"}) {
        EXPECT_EQ(text.find(rest), std::string::npos) << text;
    }
    // Shows that the report did reach the setting and withheld its value, so the searches above do
    // not pass merely because the text is empty.
    EXPECT_NE(text.find("mydomain  set (not shown"), std::string::npos) << text;
}

TEST_F(SiteCheckTest, EntriesThatSetNothingAreNamedByLine) {
    write_file(site() / "WWW" / "INDEX.HTM", "home");
    write_file(site() / "zarvo.cfg",
               "rootdir=WWW\r\n"
               "ROOTDIR=OTHER\r\n"
               "logfile = YES\r\n"
               "isdn=yes\r\n"
               "keepalive=NO\r\n"
               "port=8080\r\n"
               "; dyndns=YES\r\n"
               "dynip=1\nmydomain=2\r\n");
    const SiteReport checked = check_site();
    std::vector<std::string> lines;
    for (const Finding& finding : checked.findings) {
        EXPECT_EQ(finding.kind, FindingKind::ConfigurationEntry) << finding.text;
        lines.push_back(finding.text.substr(0, finding.text.find(':')));
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{"zarvo.cfg line 2", "zarvo.cfg line 3", "zarvo.cfg line 5",
                                        "zarvo.cfg line 6", "zarvo.cfg lines 8-9"}));
    // The settings are the server's: the web root found and ended with "\", isdn in any case.
    EXPECT_EQ(settings.rootdir, "WWW\\");
    EXPECT_EQ(settings.isdn, 1);
    EXPECT_EQ(settings.logfile, 0);
}

TEST_F(SiteCheckTest, CgiVariablesCountOnlyWhenDefined) {
    write_file(site() / "INDEX.HTM", "home");
    write_file(site() / "cgi_bin" / "FORM.BAT", "echo");
    write_file(site() / "cgi_bin" / "cgi_out.htm", "");
    // Two of the variables get a filler value, which is enough to define them; CONTENT_LENGTH is
    // left out on purpose and must be the only one reported.
    ASSERT_TRUE(pc::dos::set_environment("QUERY_STRING", "-"));
    ASSERT_TRUE(pc::dos::set_environment("REQUEST_METHOD", "-"));
    EXPECT_TRUE(cgi_variable_passed("QUERY_STRING"));
    EXPECT_FALSE(cgi_variable_passed("CONTENT_LENGTH"));
    const SiteReport checked = check_site();
    // The web root holds the CGI folder, and one variable is missing; the exchange page is none
    // of the programs.
    ASSERT_EQ(checked.findings.size(), 2u) << report_text(checked);
    EXPECT_NE(checked.findings[0].text.find("holds the CGI folder"), std::string::npos);
    EXPECT_EQ(checked.findings[1].text.find("cgi_bin: CONTENT_LENGTH is not defined, so FORM.BAT "
                                            "gets no length"),
              0u)
        << checked.findings[1].text;
}

// Encoding works byte by byte, so the two UTF-8 bytes of an accented letter become two codes. The
// percent sign is encoded as well, or "100%.txt" would be misread when decoded, while "&", "=",
// ";" and "+" stay as they are.
TEST(SiteCheckTextTest, BrowserEncodingAndShownText) {
    const struct {
        std::string_view name;
        std::string_view encoded;
    } encodings[] = {
        {"INDEX.HTM", "INDEX.HTM"},
        {"Annual Report.txt", "Annual%20Report.txt"},
        {"100%.txt", "100%25.txt"},
        {"a#b?c.txt", "a%23b%3Fc.txt"},
        {"caf\xC3\xA9.htm", "caf%C3%A9.htm"},
        {"a&b=c;d+e.txt", "a&b=c;d+e.txt"},
        {"x\x01\x7F<>\"`{}", "x%01%7F%3C%3E%22%60%7B%7D"},
    };
    for (const auto& c : encodings) {
        EXPECT_EQ(browser_encoded(c.name), c.encoded) << c.name;
    }
    // Well-formed UTF-8 is shown unchanged, and other bytes as \\xNN. Escaped too are control
    // characters, which a terminal would obey: ESC, and C2 9B, which is well-formed but encodes
    // the control U+009B. C0 AF is an overlong form and the final C3 lacks its second byte, so
    // neither counts as a character.
    const struct {
        std::string_view text;
        std::string_view shown;
    } shown[] = {
        {"caf\xC3\xA9.htm", "caf\xC3\xA9.htm"}, {"esc\x1B[2J", "esc\\x1B[2J"},
        {"bad\xFF\xC3", "bad\\xFF\\xC3"},       {"overlong\xC0\xAF", "overlong\\xC0\\xAF"},
        {"c1\xC2\x9B", "c1\\xC2\\x9B"},         {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : shown) {
        EXPECT_EQ(shown_text(c.text), c.shown) << c.text;
    }
}

}  // namespace
}  // namespace routing_tests
