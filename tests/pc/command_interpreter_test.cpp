/*
 * Checks what becomes of a DOS command line: how it is split, which host file it runs, where input
 * and output go and which code comes back. Parsing is tested alone; the other tests go through
 * run(), which captures DOS standard output, so printed() is read after it. The programs are small
 * shell scripts, and their effects are read back from host files. A line that starts no program
 * gives -1, while a refused rename gives 1.
 */
#include "pc/command_interpreter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "dos_test_fixture.h"
#include "pc/dos_environment.h"

namespace pc::dos::testing {
namespace {

using Words = std::vector<std::string>;

TEST(ParseCommandLine, WordsAndRedirections) {
    struct Case {
        std::string_view line;
        Words words;
        std::optional<std::string> input;
        std::optional<std::string> output;
        bool append;
    };
    // Redirection signs need no blanks around them and may stand between words: "prog < in.dat >
    // out.htm x" still gives the words prog and x. Shell signs such as ; and | stay plain text,
    // and an empty line parses to no words instead of failing.
    const Case cases[] = {
        {"prog a  b", {"prog", "a", "b"}, {}, {}, false},
        {"\tprog\ta ", {"prog", "a"}, {}, {}, false},
        {"prog <in.dat >out.htm", {"prog"}, "in.dat", "out.htm", false},
        {"prog<in.dat>out.htm", {"prog"}, "in.dat", "out.htm", false},
        {"prog < in.dat > out.htm x", {"prog", "x"}, "in.dat", "out.htm", false},
        {"prog a >>log.txt b", {"prog", "a", "b"}, {}, "log.txt", true},
        {"prog >> log.txt", {"prog"}, {}, "log.txt", true},
        {"prog >a >>b", {"prog"}, {}, "b", true},  // the later one counts
        {"cgi_bin\\form.exe <cgi_bin\\cgi_in.dat >cgi_bin\\cgi_out.htm",
         {"cgi_bin\\form.exe"},
         "cgi_bin\\cgi_in.dat",
         "cgi_bin\\cgi_out.htm",
         false},
        {"prog a;b|c&d $(x) `y`", {"prog", "a;b|c&d", "$(x)", "`y`"}, {}, {}, false},
        {"", {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_command_line(c.line);
        // An ASSERT, because the lines below read through the optional, which must hold a value.
        ASSERT_TRUE(parsed) << c.line;
        EXPECT_EQ(parsed->words, c.words) << c.line;
        EXPECT_EQ(parsed->input, c.input) << c.line;
        EXPECT_EQ(parsed->output, c.output) << c.line;
        EXPECT_EQ(parsed->append_output, c.append) << c.line;
    }
    using namespace std::string_view_literals;
    // The sv suffix keeps the full length, so "prog\0rm" arrives as seven characters; as a C
    // string it would end at the NUL and pass as plain prog.
    for (const std::string_view bad :
         {"prog >"sv, "prog < "sv, "prog >>"sv, "prog a\nb"sv, "prog\0rm"sv, "prog\r"sv}) {
        EXPECT_EQ(parse_command_line(bad), std::nullopt) << ::testing::PrintToString(bad);
    }
}

class CommandInterpreterTest : public DosTest {
  protected:
    // Runs the line with DOS standard output captured.
    int run(std::string_view line) {
        ::testing::internal::CaptureStdout();
        // The capture works on the file descriptor, so it also catches what a child process writes
        // to an inherited standard output.
        const int code = run_command_line(line);
        printed_ = ::testing::internal::GetCapturedStdout();
        return code;
    }

    // Holds the output of the latest run() only, as each run replaces it.
    const std::string& printed() const { return printed_; }

    // A script that prints each of its arguments on a line of its own.
    static constexpr std::string_view ARGUMENTS_SCRIPT =
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";

  private:
    std::string printed_;
};

TEST_F(CommandInterpreterTest, RunsAScriptWithRedirectionsAndTheDosEnvironment) {
    // ${HOME-unset} gives "unset" only if HOME is not defined at all; an empty HOME would print
    // nothing. The cat then copies the redirected input behind that line.
    write_script("cgi_bin/Form.exe",
                 "#!/bin/sh\n"
                 "printf 'method=%s home=%s\\n' \"$REQUEST_METHOD\" \"${HOME-unset}\"\n"
                 "cat\n"
                 "exit 3\n");
    write_host_file("cgi_bin/cgi_in.dat", "a=1&b=2");
    BootOptions options;
    options.environment = {"REQUEST_METHOD=GET"};
    boot(options);
    EXPECT_EQ(run("CGI_BIN\\FORM.EXE <cgi_bin\\cgi_in.dat >cgi_bin\\cgi_out.htm"), 3);
    // Only the DOS environment reaches the program, not the host's.
    EXPECT_EQ(read_host_file("cgi_bin/cgi_out.htm"), "method=GET home=unset\na=1&b=2");
    EXPECT_EQ(printed(), "");

    // A change after boot must reach the next program without another boot.
    set_environment("REQUEST_METHOD", "POST");
    // No blanks, no extension and other letter case must still find the same files. The input has
    // no line end, so the appended "method=POST" follows "b=2" directly.
    EXPECT_EQ(run("cgi_bin\\form<cgi_bin\\CGI_IN.DAT >>CGI_BIN\\cgi_out.htm"), 3);
    EXPECT_EQ(read_host_file("cgi_bin/cgi_out.htm"),
              "method=GET home=unset\na=1&b=2method=POST home=unset\na=1&b=2");
}

TEST_F(CommandInterpreterTest, ARedirectionCreatesItsFileOwnerOnly) {
    // Under a umask of 022 a file created with mode 0666 would end up as 0644, so rights of 0600
    // show that the creation mode itself is narrow.
    const testing_support::HostUmask mask(022);
    write_script("args", ARGUMENTS_SCRIPT);
    EXPECT_EQ(run("args a >new.htm"), 0);
    EXPECT_EQ(run("args b >>added.htm"), 0);
    const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(testing_support::host_rights("new.htm"), owner_only);
    EXPECT_EQ(testing_support::host_rights("added.htm"), owner_only);
    // A file that is there keeps the rights its owner gave it.
    const fs::perms given = owner_only | fs::perms::group_read | fs::perms::others_read;
    // These rights are 0644. The next run must replace the text "a" with "c" yet leave the rights
    // alone.
    fs::permissions("new.htm", given);
    EXPECT_EQ(run("args c >new.htm"), 0);
    EXPECT_EQ(read_host_file("new.htm"), "c\n");
    EXPECT_EQ(testing_support::host_rights("new.htm"), given);
}

TEST_F(CommandInterpreterTest, ShellSyntaxReachesTheProgramAsArguments) {
    write_script("args", ARGUMENTS_SCRIPT);
    // Only >out.txt is acted on. The rest is split at blanks, and quotes do not group: "q w"
    // arrives as two arguments, each with its quote still on. Had a shell read the line, touch
    // would have made the files looked for below.
    const int code =
        run("args a;touch made1 |touch made2 & $(touch made3) `touch made4` \"q w\" 'x' >out.txt");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_host_file("out.txt"),
              "a;touch\nmade1\n|touch\nmade2\n&\n$(touch\nmade3)\n`touch\nmade4`\n\"q\nw\"\n'x'\n");
    for (const char* made : {"made1", "made2", "made3", "made4"}) {
        EXPECT_FALSE(fs::exists(made)) << made;
    }
}

TEST_F(CommandInterpreterTest, AnExecutableWithoutInterpreterLineIsNotGivenToAShell) {
    // The file has execute rights but no #! line, so execve refuses it. Calls such as execvp would
    // then hand it to /bin/sh, which would create "made".
    write_script("plain.bat", "touch made\n");
    EXPECT_EQ(run("plain"), -1);
    EXPECT_EQ(printed(), std::string(BAD_COMMAND) + "\r\n");
    EXPECT_FALSE(fs::exists("made"));
}

TEST_F(CommandInterpreterTest, UnknownProgramPrintsTheMessage) {
    write_host_file("data.exe", "not executable");
    for (const std::string_view line :
         {"nosuch a b", "data", "nosuch >out.txt", "*.exe", "sub\\"}) {
        EXPECT_EQ(run(line), -1) << line;
        EXPECT_EQ(printed(), std::string(BAD_COMMAND) + "\r\n") << line;
    }
    // An unknown program must not leave an empty output file behind, and its message goes to the
    // screen instead of the file.
    EXPECT_FALSE(fs::exists("out.txt"));
    // A line of blanks gives -1 as well, but without a message.
    EXPECT_EQ(run("   "), -1);
    EXPECT_EQ(printed(), "");
}

TEST_F(CommandInterpreterTest, ProgramSearchOrder) {
    write_script("Tool.COM", "#!/bin/sh\necho here\n");
    write_script("bin1/tool", "#!/bin/sh\necho bin1\n");
    write_script("bin2/Other.Bat", "#!/bin/sh\necho bin2 \"$@\"\n");
    write_script("drive/Sys/Dosprog.exe", "#!/bin/sh\necho drive\n");
    write_script("sub/only", "#!/bin/sh\necho sub\n");
    BootOptions options;
    options.drives['C'] = (folder() / "drive").string();
    // PATH mixes a full host path, a relative folder, empty entries and a DOS path. C:\SYS leads
    // through the drive table to drive/Sys, whatever the letter case.
    options.environment = {"PATH=" + (folder() / "bin1").string() + ":bin2:;C:\\SYS;"};
    boot(options);
    struct Case {
        std::string_view line;
        std::string_view output;
    };
    const Case cases[] = {
        {"tool >o", "here\n"},  // the current directory comes first, with .COM added
        {"TOOL.com >o", "here\n"}, {"OTHER x >o", "bin2 x\n"}, {"dosprog >o", "drive\n"},
        {"SUB\\ONLY >o", "sub\n"}, {"sub/only >o", "sub\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.line), 0) << c.line;
        EXPECT_EQ(read_host_file("o"), c.output) << c.line;
    }
    // A directory part limits the search to that folder.
    EXPECT_EQ(run("only"), -1);
    // Tool.COM in the current directory and bin1/tool on the PATH both exist, yet neither may
    // stand in for the one missing from sub.
    EXPECT_EQ(run("sub\\tool"), -1);
    EXPECT_EQ(run("bin1\\tool >o"), 0);
    EXPECT_EQ(read_host_file("o"), "bin1\n");
}

TEST_F(CommandInterpreterTest, RedirectionFailuresRunNothing) {
    // The script's only effect is the file "ran", so its absence at the end proves that none of
    // the four lines started it.
    write_script("args", "#!/bin/sh\ntouch ran\n");
    EXPECT_EQ(run("args <missing.dat"), -1);
    EXPECT_EQ(printed(), std::string(FILE_NOT_FOUND) + "\r\n");
    EXPECT_EQ(run("args >nofolder\\out.txt"), -1);
    EXPECT_EQ(printed(), std::string(FILE_CREATION_ERROR) + "\r\n");
    // A pipe is no file to redirect from or to (its other end is held open here, so that an open
    // that took it would not wait).
    ASSERT_EQ(::mkfifo("pipe.dat", 0644), 0);
    const int both_ends = ::open("pipe.dat", O_RDWR | O_NONBLOCK);
    ASSERT_GE(both_ends, 0);
    EXPECT_EQ(run("args <PIPE.DAT"), -1);
    EXPECT_EQ(printed(), std::string(FILE_NOT_FOUND) + "\r\n");
    EXPECT_EQ(run("args >PIPE.DAT"), -1);
    EXPECT_EQ(printed(), std::string(FILE_CREATION_ERROR) + "\r\n");
    ::close(both_ends);
    EXPECT_FALSE(fs::exists("ran"));
}

TEST_F(CommandInterpreterTest, SignalEndIsReported) {
    write_script("killer", "#!/bin/sh\nkill -TERM $$\n");
    // SIGTERM is 15, so the code is 143, the same form a shell reports.
    EXPECT_EQ(run("killer"), 128 + SIGTERM);
}

// Whether the process has gone (or is a zombie nobody has reaped yet), within a few seconds.
bool process_gone(pid_t pid) {
    // 500 tries with a pause of 10 ms make about five seconds.
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_text, name, state;
        // The file cannot be read once the process is gone. The state is the third field as long
        // as the process name holds no blank, as in "(sleep)".
        if (!(stat >> pid_text >> name >> state) || state == "Z") {
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

TEST_F(CommandInterpreterTest, AProgramPastTheTimeLimitIsEndedWithWhatItStarted) {
    BootOptions options = BootOptions::for_tests();
    options.program_time_limit = std::chrono::milliseconds(300);
    boot(options);
    // The background sleep is a grandchild of the test, and exec turns the shell itself into the
    // second sleep. Ending just the direct child would leave the first one running for 1000
    // seconds.
    write_script("hang",
                 "#!/bin/sh\nsleep 1000 &\necho $! >started.pid\necho started\n"
                 "exec sleep 1000\n");
    write_script("quick", "#!/bin/sh\necho quick\nexit 3\n");

    // A program that ends in time keeps its own exit code under the same limit.
    EXPECT_EQ(run("quick >quick.txt"), 3);
    EXPECT_EQ(read_host_file("quick.txt"), "quick\n");

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run("hang >hang.txt"), PROGRAM_TIME_LIMIT_REACHED);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(printed(), "");
    // What the program wrote before it was ended stays in the file.
    EXPECT_EQ(read_host_file("hang.txt"), "started\n");
    pid_t grandchild = 0;
    std::ifstream("started.pid") >> grandchild;
    // Without this check a pid of 0 would pass the next test falsely, since /proc has no entry 0.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(CommandInterpreterTest, RenameTakesDosPaths) {
    write_host_file("Conf/ZARVO2.CFG", "new settings");
    // The source is found whatever its letter case; the new name is taken as typed and stays in
    // the source's folder, giving Conf/zarvo.cfg.
    EXPECT_EQ(run("rename conf\\zarvo2.cfg zarvo.cfg"), 0);
    EXPECT_EQ(printed(), "");
    EXPECT_EQ(read_host_file("Conf/zarvo.cfg"), "new settings");
    EXPECT_FALSE(fs::exists("Conf/ZARVO2.CFG"));

    // Compared without case, the target is the source itself, which must not count as a name
    // already taken.
    EXPECT_EQ(run("REN CONF\\Zarvo.Cfg ZARVO.CFG"), 0);  // a change of case only
    EXPECT_TRUE(fs::exists("Conf/ZARVO.CFG"));

    write_host_file("Conf/other.cfg", "other");
    // A case-sensitive host would allow both names side by side, so the clash has to be found by
    // comparing without case.
    EXPECT_EQ(run("ren conf\\other.cfg zarvo.cfg"), 1);  // ZARVO.CFG is there already
    EXPECT_EQ(printed(), std::string(RENAME_FAILED) + "\r\n");
    EXPECT_EQ(read_host_file("Conf/ZARVO.CFG"), "new settings");

    EXPECT_EQ(run("ren conf\\missing.cfg x.cfg"), 1);
    EXPECT_EQ(printed(), std::string(RENAME_FAILED) + "\r\n");
    // The new name may not carry a folder, so rename cannot move a file.
    EXPECT_EQ(run("ren conf\\other.cfg ..\\x.cfg"), 1);
    EXPECT_EQ(printed(), std::string(INVALID_PARAMETER) + "\r\n");
    EXPECT_EQ(run("ren conf\\other.cfg"), 1);
    EXPECT_EQ(printed(), std::string(PARAMETER_MISSING) + "\r\n");
    // Redirection holds for built-in commands too: the message lands in msg.txt and the screen
    // stays empty.
    EXPECT_EQ(run("ren a b c >msg.txt"), 1);
    EXPECT_EQ(printed(), "");
    EXPECT_EQ(read_host_file("msg.txt"), std::string(TOO_MANY_PARAMETERS) + " - c\r\n");
    EXPECT_TRUE(fs::exists("Conf/other.cfg"));
}

}  // namespace
}  // namespace pc::dos::testing
