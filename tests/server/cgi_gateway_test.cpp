#include "server/cgi_gateway.h"

#include <filesystem>

#include "pc/dos_environment.h"
#include "tests/server/routing_fixture.h"

namespace routing_tests {
namespace {

// Shows what it was given: the three variables ("-" when undefined) and its standard input.
constexpr std::string_view SHOW_PROGRAM =
    "#!/bin/sh\n"
    "printf 'Q=%s|M=%s|L=%s|IN=' \"${QUERY_STRING--}\" \"${REQUEST_METHOD--}\" "
    "\"${CONTENT_LENGTH--}\"\n"
    "/bin/cat\n";
constexpr std::string_view SILENT_PROGRAM = "#!/bin/sh\n/bin/cat >/dev/null\n";
constexpr std::string_view STALE_PAGE = "an earlier client's page";

pc::BootOptions with_cgi_variables() {
    pc::BootOptions options = pc::BootOptions::for_tests();
    options.environment = {"QUERY_STRING=-", "REQUEST_METHOD=-", "CONTENT_LENGTH=-"};
    return options;
}

class CgiGatewayTest : public ServerFixture {
  protected:
    CgiGatewayTest() : CgiGatewayTest(with_cgi_variables()) {}
    explicit CgiGatewayTest(pc::BootOptions options) : ServerFixture(std::move(options)) {
        add_program("cgi_bin/FORM.EXE", SHOW_PROGRAM);
        add_program("cgi_bin/SHOW.BAT", SHOW_PROGRAM);
        add_program("cgi_bin/SUB/DEEP", SHOW_PROGRAM);
        add_program("cgi_bin/QUIET.COM", SILENT_PROGRAM);
        add_program("OTHER/FORM.EXE", SHOW_PROGRAM);
    }

    void add_program(const fs::path& relative, std::string_view text) {
        write_file(site() / relative, text);
        fs::permissions(site() / relative, fs::perms::owner_all, fs::perm_options::add);
    }

    // run_cgi on a request text, with an earlier client's page in the output file; the page the
    // program wrote for it.
    std::string run(std::string_view text) {
        write_file(site() / "cgi_bin" / "cgi_out.htm", STALE_PAGE);
        ::request.request_text = std::string(text);
        run_cgi();
        return read_file(site() / "cgi_bin" / "cgi_out.htm");
    }

    static std::string variable(std::string_view name) {
        return pc::dos::get_environment(name).value_or("(undefined)");
    }
};

TEST_F(CgiGatewayTest, QueryFormHandsTheQueryToTheProgram) {
    EXPECT_EQ(run("GET /cgi_bin/form.exe?a=1&b=2 HTTP/1.1\r\nHost: x\r\n\r\n"),
              "Q=a=1&b=2|M=GET|L=7|IN=a=1&b=2");
    EXPECT_TRUE(::request.cgi_program_ran);
    EXPECT_EQ(read_file(site() / "cgi_bin" / "cgi_in.dat"), "a=1&b=2");
    // The server's own environment keeps the values.
    EXPECT_EQ(variable(QUERY_STRING_VARIABLE), "a=1&b=2");
    EXPECT_EQ(variable(CONTENT_LENGTH_VARIABLE), "7");
}

TEST_F(CgiGatewayTest, BodyFormHandsTheBodyToTheProgram) {
    run("GET /cgi_bin/form.exe?first=1&x=2 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(run("POST /cgi_bin/show HTTP/1.1\r\nContent-Length: 10\r\n\r\nname=zarvo"),
              "Q=|M=POST|L=10|IN=name=zarvo");
    EXPECT_EQ(read_file(site() / "cgi_bin" / "cgi_in.dat"), "name=zarvo");
    // Without an empty line the data is the request from its fourth character on.
    EXPECT_EQ(run("POST /cgi_bin/show.bat HTTP/1.1\r\nX: y"),
              "Q=|M=POST|L=34|IN=T /cgi_bin/show.bat HTTP/1.1\r\nX: y");
    // Programs are found in folders below the CGI directory, in any case.
    EXPECT_EQ(run("POST /CGI_BIN/sub/deep HTTP/1.1\r\n\r\n"), "Q=|M=POST|L=0|IN=");
}

TEST_F(CgiGatewayTest, EmptyValueKeepsTheVariableDefinedForTheNextRequest) {
    EXPECT_EQ(run("GET /cgi_bin/form.exe?&x HTTP/1.1\r\n\r\n"), "Q=&x|M=GET|L=2|IN=&x");
    // The data after the "?" is empty only when the "&" stood elsewhere in the request.
    EXPECT_EQ(run("GET /cgi_bin/form.exe? HTTP/1.1\r\nAccept: a&b\r\n\r\n"), "Q=|M=GET|L=0|IN=");
    EXPECT_EQ(variable(QUERY_STRING_VARIABLE), "");
    EXPECT_EQ(
        pc::dos::environment_strings(),
        (std::vector<std::string>{"QUERY_STRING=", "REQUEST_METHOD=GET", "CONTENT_LENGTH=0"}));
    EXPECT_EQ(run("GET /cgi_bin/form.exe?a=1&b=2 HTTP/1.1\r\n\r\n"),
              "Q=a=1&b=2|M=GET|L=7|IN=a=1&b=2");
}

TEST_F(CgiGatewayTest, EachProgramSeesOnlyItsOwnRequestsValues) {
    const std::string_view alice = "GET /cgi_bin/form.exe?card=4111&name=alice HTTP/1.1\r\n\r\n";
    const std::string_view refused = "GET /cgi_bin/none.exe?card=4111&name=alice HTTP/1.1\r\n\r\n";
    const std::string_view other_post = "POST /cgi_bin/show HTTP/1.1\r\n\r\nname=bob";
    // Alice's query, run or refused, then another client's post: the post's program gets an
    // empty query of its own.
    for (const std::string_view first : {alice, refused}) {
        SCOPED_TRACE(first);
        request(first);
        const Exchange answer = request(other_post);
        EXPECT_EQ(answer.body, "Q=|M=POST|L=8|IN=name=bob");
        EXPECT_EQ(answer.body.find("alice"), std::string::npos);
    }
    // A post's own query is that of its path (such a path names no program to run).
    run(alice);
    EXPECT_EQ(run("POST /cgi_bin/show?x=1 HTTP/1.1\r\n\r\nname=bob"), "");
    EXPECT_EQ(variable(QUERY_STRING_VARIABLE), "x=1");
    EXPECT_EQ(variable(REQUEST_METHOD_VARIABLE), "POST");
    EXPECT_EQ(variable(CONTENT_LENGTH_VARIABLE), "8");
}

TEST_F(CgiGatewayTest, QuestionMarkOutsideThePathMakesNoQuery) {
    // A browser's post: "?0" and "?1" in headers of its own, "&" between the body's fields.
    EXPECT_EQ(run("POST /cgi_bin/show HTTP/1.1\r\nsec-ch-ua-mobile: ?0\r\nSec-Fetch-User: ?1\r\n"
                  "Referer: http://x/cgi_bin/show?a=1&b=2\r\n\r\nname=zarvo&message=hi"),
              "Q=|M=POST|L=21|IN=name=zarvo&message=hi");
}

TEST_F(CgiGatewayTest, ProgramThatWritesNothingLeavesAnEmptyPage) {
    EXPECT_EQ(run("POST /cgi_bin/quiet HTTP/1.1\r\n\r\nsome data"), "");
    EXPECT_TRUE(::request.cgi_program_ran);
    // A file that the command interpreter cannot run leaves no earlier page behind either.
    write_file(site() / "cgi_bin" / "DATA.TXT", "not a program");
    EXPECT_EQ(run("POST /cgi_bin/data.txt HTTP/1.1\r\n\r\n"), "");
    EXPECT_FALSE(::request.cgi_program_ran);
}

struct RefusalCase {
    std::string_view name;
    std::string_view request;
    std::string_view existing_program;  // a file under that name, so only the check refuses
};

TEST_F(CgiGatewayTest, ProgramPathsThatFailTheCheckRunNothing) {
    const RefusalCase cases[] = {
        {"blank", "POST /cgi_bin/a b HTTP/1.1\r\n\r\n", "cgi_bin/a b"},
        {"pipe", "POST /cgi_bin/form.exe|x HTTP/1.1\r\n\r\n", "cgi_bin/form.exe|x"},
        {"input redirection", "POST /cgi_bin/x<y HTTP/1.1\r\n\r\n", "cgi_bin/x<y"},
        {"output redirection", "POST /cgi_bin/x>y HTTP/1.1\r\n\r\n", "cgi_bin/x>y"},
        {"semicolon", "POST /cgi_bin/x;y HTTP/1.1\r\n\r\n", "cgi_bin/x;y"},
        {"&& outside the query", "GET /cgi_bin/x&&y?a=1&b=2 HTTP/1.1\r\n\r\n", "cgi_bin/x&&y"},
        {"backquotes", "POST /cgi_bin/`x` HTTP/1.1\r\n\r\n", "cgi_bin/`x`"},
        {"query in a body-form path", "POST /cgi_bin/form.exe?a=1 HTTP/1.1\r\n\r\n", ""},
        {"leading backslash", "POST /\\cgi_bin\\form.exe HTTP/1.1\r\n\r\n", ""},
        {"drive", "POST /C:cgi_bin/form.exe HTTP/1.1\r\n\r\n", ""},
        {"parent folder", "POST /cgi_bin/../OTHER/form.exe HTTP/1.1\r\n\r\n", ""},
        {"outside the CGI directory", "POST /OTHER/form.exe HTTP/1.1\r\n\r\n", ""},
        {"CGI directory as a prefix only", "POST /cgi_binx/form.exe HTTP/1.1\r\n\r\n",
         "cgi_binx/FORM.EXE"},
        {"no folder", "POST /FORM.EXE HTTP/1.1\r\n\r\n", "FORM.EXE"},
        {"missing program", "POST /cgi_bin/none.exe HTTP/1.1\r\n\r\n", ""},
        {"a folder", "POST /cgi_bin/SUB HTTP/1.1\r\n\r\n", ""},
        {"empty path", "POST / HTTP/1.1\r\n\r\n", ""},
        {"no path", "POST HTTP/1.1\r\n\r\n", ""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.existing_program.empty()) {
            add_program(c.existing_program, SHOW_PROGRAM);
        }
        EXPECT_EQ(run(c.request), "");
        EXPECT_FALSE(::request.cgi_program_ran);
    }
}

TEST_F(CgiGatewayTest, CommandMayHaveUpTo124Characters) {
    // "cgi_bin\" and the name make the program path; the redirections add the rest.
    const size_t longest_name = COMMAND_LIMIT - cgi_command("cgi_bin\\").size();
    const std::string fits(longest_name, 'f');
    const std::string too_long(longest_name + 1, 't');
    add_program(fs::path("cgi_bin") / fits, SHOW_PROGRAM);
    add_program(fs::path("cgi_bin") / too_long, SHOW_PROGRAM);
    EXPECT_EQ(cgi_command("cgi_bin\\" + fits).size(), 124u);
    EXPECT_EQ(run("POST /cgi_bin/" + fits + " HTTP/1.1\r\n\r\nx"), "Q=|M=POST|L=1|IN=x");
    EXPECT_EQ(run("POST /cgi_bin/" + too_long + " HTTP/1.1\r\n\r\nx"), "");
    EXPECT_FALSE(::request.cgi_program_ran);
}

TEST_F(CgiGatewayTest, RequestIsAnsweredWithThePageTheProgramWrote) {
    // Whatever the web root and the virtual host, the page is the working directory's.
    write_file(drive_folder() / "WWW" / "ALPHA" / "INDEX.HTM", "alpha");
    settings.rootdir = "C:\\WWW\\";
    for (const std::string_view host : {"127.0.0.1", "alpha.zarvo.test"}) {
        SCOPED_TRACE(host);
        const Exchange answer = request(
            "GET /cgi_bin/form.exe?a=1&b=2 HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
        EXPECT_EQ(answer.status_line, STATUS_OK);
        EXPECT_EQ(answer.body, "Q=a=1&b=2|M=GET|L=7|IN=a=1&b=2");
        EXPECT_NE(answer.header.find("Content-Type: text/html\r\n"), std::string::npos);
        EXPECT_EQ(::request.request_path, CGI_OUTPUT_PAGE);
        EXPECT_TRUE(answer.closed);
    }
    // Refused, or silent: 404, and the earlier page is not sent.
    for (const std::string_view text :
         {"POST /cgi_bin/a;b HTTP/1.1\r\n\r\n", "POST /cgi_bin/quiet HTTP/1.1\r\n\r\nx=1"}) {
        const Exchange answer = request(text);
        EXPECT_EQ(answer.status_line, STATUS_NOT_FOUND);
        EXPECT_EQ(answer.body, "");
        EXPECT_NE(answer.header.find("Content-Length: 0\r\n"), std::string::npos);
    }
}

TEST_F(CgiGatewayTest, ExchangeFilesAreNeverSentToOtherRequests) {
    // With the working directory as the web root, the exchange files lie inside it.
    request("GET /cgi_bin/form.exe?secret=1&b=2 HTTP/1.1\r\n\r\n");
    fs::create_symlink(site() / "cgi_bin" / "cgi_out.htm", site() / "LINK.HTM");
    for (const std::string_view path :
         {"/cgi_bin/cgi_out.htm", "/CGI_BIN/CGI_IN.DAT", "/LINK.HTM"}) {
        SCOPED_TRACE(path);
        const Exchange answer = request("GET " + std::string(path) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer.status_line, STATUS_NOT_FOUND);
        EXPECT_EQ(answer.body.find("secret"), std::string::npos);
    }
    EXPECT_EQ(request("GET /cgi_bin/form.exe HTTP/1.1\r\n\r\n").body, SHOW_PROGRAM);
}

class CgiWithoutVariablesTest : public CgiGatewayTest {
  protected:
    CgiWithoutVariablesTest() : CgiGatewayTest(pc::BootOptions::for_tests()) {}
};

TEST_F(CgiWithoutVariablesTest, UndefinedVariablesAreNeverCreated) {
    EXPECT_EQ(run("GET /cgi_bin/form.exe?a=1&b=2 HTTP/1.1\r\n\r\n"), "Q=-|M=-|L=-|IN=a=1&b=2");
    EXPECT_TRUE(pc::dos::environment_strings().empty());
}

class CgiSmallEnvironmentTest : public CgiGatewayTest {
  protected:
    static pc::BootOptions small_environment() {
        pc::BootOptions options = with_cgi_variables();
        options.environment_size = 64;
        return options;
    }
    CgiSmallEnvironmentTest() : CgiGatewayTest(small_environment()) {}
};

TEST_F(CgiSmallEnvironmentTest, ValueThatDoesNotFitLeavesTheVariableUndefined) {
    const std::string long_query = "a=" + std::string(40, 'x') + "&b=2";
    EXPECT_EQ(run("GET /cgi_bin/form.exe?" + long_query + " HTTP/1.1\r\n\r\n"),
              "Q=-|M=GET|L=46|IN=" + long_query);
    EXPECT_EQ(variable(QUERY_STRING_VARIABLE), "(undefined)");
}

}  // namespace
}  // namespace routing_tests
