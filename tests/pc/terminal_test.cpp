// A program on a terminal: raw mode while it runs, the terminal as it was after it ends (also
// when its output's reader goes, or it dies of a fatal signal), its termination handler once,
// whether a signal or ESC ends it, and a child program that gets the terminal as the shell had
// it. Runs the helper program on a pseudo-terminal; every wait is bounded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

// The build supplies the path as a macro. execve() takes it as it stands, with no search along
// PATH.
constexpr const char* HELPER = PC_BREAK_HELPER;
constexpr const char* EXIT_LINE = "exit procedure ran";
// The alternate screen of the terminal type the helper gets, where the full screen is drawn.
constexpr const char* ENTER_FULL_SCREEN = "\x1b[?1049h";
constexpr const char* LEAVE_FULL_SCREEN = "\x1b[?1049l";

// Compares the mode fields one by one, since a memcmp over the whole struct would also take in
// padding and fields that are not modes.
bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    // Going on one character past each match counts overlapping matches too, which cannot arise
    // for EXIT_LINE.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// How the helper runs: its arguments, its PC_SCREEN, where it starts, and whether its standard
// output is a pipe (read by the test) instead of the terminal.
struct HelperSetup {
    std::vector<std::string> args{};
    std::string screen = "none";
    // Empty means the helper starts in the test's own directory.
    std::string directory{};
    bool output_to_pipe = false;
};

class HelperOnTerminal {
  public:
    // Opens the pseudo-terminal, notes its modes, prepares arguments and environment, then forks
    // and execs the helper. A failure is recorded with ADD_FAILURE because ASSERT macros cannot
    // return from a constructor; child_ then stays -1 and the destructor has no process to kill.
    explicit HelperOnTerminal(const HelperSetup& setup = {}) {
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return;
        }
        // Taken before the fork, so it is the state the helper has not touched yet and the one it
        // must give back.
        tcgetattr(slave_, &before_);
        int output[2] = {-1, -1};
        if (setup.output_to_pipe && pipe(output) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        // Everything the child needs is made before the fork: it only execs.
        std::vector<std::string> environment{"PC_SCREEN=" + setup.screen, "TERM=xterm-256color"};
        // Drops the caller's values of the variables set above, so each appears once, and of those
        // that could change the result from one shell to another, such as LINES and COLUMNS.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            if (!text.starts_with("PC_SCREEN=") && !text.starts_with("PC_TIME=") &&
                !text.starts_with("TERM=") && !text.starts_with("LINES=") &&
                !text.starts_with("COLUMNS=")) {
                environment.emplace_back(text);
            }
        }
        std::vector<char*> envp;
        // By reference, because envp keeps pointers into these strings. Neither vector of strings
        // may change between here and execve().
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> arguments{HELPER};
        arguments.insert(arguments.end(), setup.args.begin(), setup.args.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const char* directory = setup.directory.empty() ? nullptr : setup.directory.c_str();
        child_ = fork();
        if (child_ == 0) {
            // TIOCSCTTY needs a session leader without a controlling terminal, which setsid()
            // provides, so the order matters. With the terminal in control, a typed Ctrl-C becomes
            // SIGINT for the helper.
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0);
            dup2(output[1] >= 0 ? output[1] : slave_, 1);
            dup2(slave_, 2);
            close(master_);
            close(slave_);
            // The child must not keep the read end. With a copy open here, the pipe would still
            // have a reader after the test closes its own, and the helper's writes would not fail.
            if (output[0] >= 0) {
                close(output[0]);
                close(output[1]);
            }
            if (directory != nullptr && chdir(directory) != 0) {
                // _exit() skips the exit handlers and the stdio buffers copied from the test
                // process. The codes 126 and 127 tell a failed chdir from a failed exec.
                _exit(126);
            }
            execve(HELPER, argv.data(), envp.data());
            _exit(127);
        }
        if (output[0] >= 0) {
            // The child now holds the write end, so the test's read ends when the helper does.
            close(output[1]);
            output_reader_ = output[0];
        }
    }
    ~HelperOnTerminal() {
        // A helper that has already been reaped is not signalled, since its process number may
        // belong to another process by now. One that is still running is killed and then waited
        // for, so no zombie remains.
        if (child_ > 0 && !exited_) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        close_output_reader();
        close(master_);
        close(slave_);
    }

    // Reads the helper's piped standard output until it holds `count` bytes or the limit passes.
    std::string read_piped(size_t count, std::chrono::milliseconds limit = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::string lines;
        while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{output_reader_, POLLIN, 0};
            // Waits in slices of 20 ms so that the deadline is checked again even when nothing
            // arrives.
            if (poll(&fd, 1, 20) <= 0) {
                continue;
            }
            // One byte at a time, so exactly `count` bytes are taken and the rest stays in the
            // pipe.
            char byte = 0;
            // End of file or an error gives back fewer bytes than asked for, so callers check the
            // size.
            if (read(output_reader_, &byte, 1) != 1) {
                break;
            }
            lines += byte;
        }
        return lines;
    }
    // As a reader that has read enough ("| head -2").
    void close_output_reader() {
        if (output_reader_ >= 0) {
            close(output_reader_);
            // The destructor calls this again; -1 stops it from closing a descriptor number that
            // has since been reused.
            output_reader_ = -1;
        }
    }

    // Reads what the helper wrote until `text` shows or the limit passes.
    bool read_until(const std::string& text, std::chrono::milliseconds limit = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Searches everything read so far, and nothing is ever removed. Text that arrived during
        // an earlier wait is found at once, and so is text split between two reads.
        while (output_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return false;
            }
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                // A timeout or an interrupted poll goes round again, and the time left, worked out
                // afresh, decides whether to stop.
                continue;
            }
            char buffer[256];
            ssize_t count = read(master_, buffer, sizeof buffer);
            if (count <= 0) {
                return false;
            }
            output_.append(buffer, static_cast<size_t>(count));
        }
        return true;
    }

    // Waits for the helper to end, reading what is left; its exit status, -1 if it did not end.
    int wait_for_exit(std::chrono::milliseconds limit = 5000ms) {
        // Alternates between short reads and a check that does not block. Call it again after -1
        // if need be, but not after it has returned a status: the helper is reaped by then.
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // Text that is not expected to appear turns read_until into a timed drain. Without it
            // a helper that writes a lot could fill the terminal's buffer and block instead of
            // ending.
            read_until("\x01never\x01", 20ms);
            if (waitpid(child_, &status, WNOHANG) == child_) {
                exited_ = true;
                // Collects what was written just before the end, so that output() is complete for
                // the checks that follow.
                read_until("\x01never\x01", 50ms);
                // Death by a signal is reported as shells do it: SIGABRT, 6, gives 134, and
                // SIGSEGV, 11, gives 139.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

    // Works after the helper has ended as well, because the test keeps its own slave descriptor
    // open.
    termios mode_now() const {
        termios mode{};
        tcgetattr(slave_, &mode);
        return mode;
    }
    const termios& mode_before() const { return before_; }
    const std::string& output() const { return output_; }
    pid_t pid() const { return child_; }
    // Bytes written to the master arrive as typed keys and pass through the terminal's current
    // modes, so 0x03 becomes a signal while ISIG is set.
    void type(std::string_view keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
    }

  private:
    int master_ = -1, slave_ = -1;
    int output_reader_ = -1;
    pid_t child_ = -1;
    bool exited_ = false;
    termios before_{};
    std::string output_;
};

struct Ending {
    const char* name;
    int signal;  // 0: ESC typed
    int exit_code;
    friend void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }
};

class TerminalTest : public ::testing::TestWithParam<Ending> {};

TEST_P(TerminalTest, TerminalComesBackAsItWasAndTheHandlerRunsOnce) {
    HelperOnTerminal helper;
    // The modes are read right after this, so the helper must have raw mode set before it prints
    // the word.
    ASSERT_TRUE(helper.read_until("ready")) << helper.output();
    termios raw = helper.mode_now();
    EXPECT_FALSE(raw.c_lflag & ECHO) << "raw mode while the program runs";
    EXPECT_FALSE(raw.c_lflag & ICANON);
    EXPECT_TRUE(raw.c_lflag & ISIG) << "Ctrl-C still breaks";

    if (GetParam().signal != 0) {
        kill(helper.pid(), GetParam().signal);
    } else {
        // The ordinary key in front checks that a key alone does not end the program; the exit
        // code 4 is expected from the ESC after it.
        helper.type("a\x1b");
    }
    // A signal that simply killed the helper would show as 128 plus its number, 143 for SIGTERM.
    // The expected 0 means it was handled and the program ended normally.
    EXPECT_EQ(helper.wait_for_exit(), GetParam().exit_code);
    EXPECT_EQ(count_of(helper.output(), EXIT_LINE), 1) << helper.output();
    EXPECT_TRUE(same_mode(helper.mode_now(), helper.mode_before()));
}

INSTANTIATE_TEST_SUITE_P(Endings, TerminalTest,
                         ::testing::Values(Ending{"SIGTERM", SIGTERM, 0},
                                           Ending{"SIGINT", SIGINT, 0}, Ending{"SIGHUP", SIGHUP, 0},
                                           Ending{"ESC", 0, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalKeysTest, CursorKeyIsNotEsc) {
    HelperOnTerminal helper;
    ASSERT_TRUE(helper.read_until("ready")) << helper.output();
    // A cursor key is sent as three bytes, the first of which is ESC itself. The program has to
    // look at what follows before taking it for the ESC key.
    helper.type("\x1b[A");
    // Here -1 is the wanted result: still running after 300 ms. The lone ESC below then shows that
    // the key works.
    EXPECT_EQ(helper.wait_for_exit(300ms), -1) << "the cursor key ended the program";
    helper.type("\x1b");
    EXPECT_EQ(helper.wait_for_exit(), 4);
}

TEST(TerminalCtrlCTest, CtrlCTypedOnTheTerminalIsABreak) {
    HelperOnTerminal helper;
    ASSERT_TRUE(helper.read_until("ready")) << helper.output();
    helper.type("\x03");
    // The same exit code as for a SIGINT sent with kill(), so both ways of breaking have to end
    // alike.
    EXPECT_EQ(helper.wait_for_exit(), 0);
    EXPECT_EQ(count_of(helper.output(), EXIT_LINE), 1) << helper.output();
    EXPECT_TRUE(same_mode(helper.mode_now(), helper.mode_before()));
}

}  // namespace

namespace {

// A program whose output is piped to a reader that stops reading ends through its termination
// handler, quietly, with the terminal given back.
struct OutputCase {
    // The name labels the case in the test listing, `screen` becomes PC_SCREEN and `mode` is the
    // helper's one argument.
    const char* name;
    const char* screen;
    const char* mode;
    friend void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }
};

class PipedOutputTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(PipedOutputTest, ReaderThatStopsEndsTheProgramThroughItsHandler) {
    HelperOnTerminal helper(
        {.args = {GetParam().mode}, .screen = GetParam().screen, .output_to_pipe = true});
    // Standard output is the pipe here, so this word has to come by way of the terminal.
    ASSERT_TRUE(helper.read_until("ready")) << helper.output();
    const std::string piped = helper.read_piped(16);
    ASSERT_EQ(piped.size(), 16u);
    // The full screen starts with drawing sequences, so its first bytes are not compared with the
    // text of a line.
    if (std::string_view(GetParam().screen) != "tty") {
        EXPECT_TRUE(piped.starts_with("line 1")) << piped;
    }
    // This was the last read end of the pipe, so the helper's next write to it fails.
    helper.close_output_reader();
    // Neither 0, the result of a break, nor 4, the result of ESC: losing the reader has a code of
    // its own.
    EXPECT_EQ(helper.wait_for_exit(), 1);
    EXPECT_EQ(count_of(helper.output(), EXIT_LINE), 1) << helper.output();
    EXPECT_EQ(helper.output().find("Runtime error"), std::string::npos) << helper.output();
    EXPECT_TRUE(same_mode(helper.mode_now(), helper.mode_before()));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, PipedOutputTest,
    ::testing::Values(OutputCase{"TextModeConsoleLines", "text", "console-lines"},
                      OutputCase{"StandardOutputLines", "none", "output-lines"},
                      OutputCase{"FullScreenOnAPipe", "tty", "console-lines"}),
    [](const auto& info) { return std::string(info.param.name); });

// A process that dies of a fatal signal or std::terminate, or ends by exit(), still gives the
// terminal back (its modes, and the shell's screen), and dies as it would have.
class AbruptEndTest : public ::testing::TestWithParam<std::string> {};

TEST_P(AbruptEndTest, TerminalComesBackBeforeTheProcessEnds) {
    HelperOnTerminal helper({.args = {GetParam()}, .screen = "tty"});
    ASSERT_TRUE(helper.read_until("ready")) << helper.output();
    // The full screen must really have been entered, or the search for its leaving below would
    // prove nothing.
    ASSERT_TRUE(helper.read_until(ENTER_FULL_SCREEN)) << helper.output();
    EXPECT_FALSE(helper.mode_now().c_lflag & ICANON) << "raw mode while the program runs";
    helper.type("x");
    const int code = helper.wait_for_exit();
    // Rules out a helper that did not end (-1), one that ended as for a break (0) and one that
    // ended as for ESC (4). The exact code differs with the way it ends, 134 for abort, for
    // example.
    EXPECT_NE(code, -1);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 4);
    EXPECT_TRUE(same_mode(helper.mode_now(), helper.mode_before()));
    // The full screen was left: the terminal shows the shell's screen again.
    const std::string& shown = helper.output();
    // Looks from the last time the full screen was entered, so leaving it earlier and entering it
    // again would not pass.
    const auto entered = shown.rfind(ENTER_FULL_SCREEN);
    EXPECT_NE(shown.find(LEAVE_FULL_SCREEN, entered), std::string::npos);
}

// Each string serves both as the helper's argument and as the name of its test.
INSTANTIATE_TEST_SUITE_P(Ends, AbruptEndTest,
                         ::testing::Values("abort", "segv", "terminate", "exit"),
                         [](const auto& info) { return info.param; });

// The words of `stty -a`.
std::set<std::string> mode_words(const std::string& listing) {
    // Whole words matter, because stty lists a mode that is off with a minus sign: a plain search
    // for "echo" would also find "-echo".
    std::set<std::string> words;
    std::istringstream in(listing);
    for (std::string word; in >> word;) {
        if (word.ends_with(';')) {
            word.pop_back();
        }
        words.insert(word);
    }
    return words;
}

class ChildTerminalTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        const auto script = folder_ / "modes";
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it is run. stty reads the modes from its standard input, the terminal, while its
        // listing goes to a file in the directory the helper starts in.
        std::ofstream(script) << "#!/bin/sh\nstty -a > modes.txt\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    testing_support::TempFolder folder_{"pc"};
};

TEST_P(ChildTerminalTest, ChildGetsTheShellsModesAndRawModeComesBackAfter) {
    HelperOnTerminal helper(
        {.args = {"run", "modes"}, .screen = GetParam(), .directory = folder_.string()});
    ASSERT_TRUE(helper.read_until("ready")) << helper.output();
    // The listing is read only after this, when the script has finished writing it and has
    // succeeded.
    ASSERT_TRUE(helper.read_until("child ended 0")) << helper.output();

    std::ifstream listing(folder_ / "modes.txt");
    std::stringstream text;
    text << listing.rdbuf();
    const auto words = mode_words(text.str());
    for (const char* wanted : {"icanon", "echo", "icrnl"}) {
        EXPECT_TRUE(words.count(wanted)) << wanted << " in " << text.str();
    }

    // Read with no further wait, so raw mode must be back by the time the helper reports the
    // child's end.
    const termios after = helper.mode_now();
    EXPECT_FALSE(after.c_lflag & ICANON) << "raw mode again after the child";
    EXPECT_FALSE(after.c_lflag & ECHO);
    // ESC still ends the program, which shows that the keyboard is being read again after the
    // child.
    helper.type("\x1b");
    EXPECT_EQ(helper.wait_for_exit(), 4);
    EXPECT_TRUE(same_mode(helper.mode_now(), helper.mode_before()));
}

INSTANTIATE_TEST_SUITE_P(Screens, ChildTerminalTest, ::testing::Values("none", "text", "tty"),
                         [](const auto& info) { return info.param; });

}  // namespace
