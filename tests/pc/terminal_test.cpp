// A program on a terminal: raw mode while it runs, the terminal as it was after it ends, and its
// termination handler once, whether a signal or ESC ends it. Runs the helper program on a
// pseudo-terminal; every wait is bounded.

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
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* HELPER = PC_BREAK_HELPER;
constexpr const char* EXIT_LINE = "exit procedure ran";

bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class HelperOnTerminal {
  public:
    HelperOnTerminal() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return;
        }
        tcgetattr(slave_, &before_);
        // Everything the child needs is made before the fork: it only execs.
        std::vector<std::string> environment{"PC_SCREEN=none"};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            if (!text.starts_with("PC_SCREEN=") && !text.starts_with("PC_TIME=")) {
                environment.emplace_back(text);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(HELPER), nullptr};
        child_ = fork();
        if (child_ == 0) {
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0);
            dup2(slave_, 1);
            dup2(slave_, 2);
            close(master_);
            close(slave_);
            execve(HELPER, argv, envp.data());
            _exit(127);
        }
    }
    ~HelperOnTerminal() {
        if (child_ > 0 && !exited_) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        close(master_);
        close(slave_);
    }

    // Reads what the helper wrote until `text` shows or the limit passes.
    bool read_until(const std::string& text, std::chrono::milliseconds limit = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return false;
            }
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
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
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            read_until("\x01never\x01", 20ms);
            if (waitpid(child_, &status, WNOHANG) == child_) {
                exited_ = true;
                read_until("\x01never\x01", 50ms);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

    termios mode_now() const {
        termios mode{};
        tcgetattr(slave_, &mode);
        return mode;
    }
    const termios& mode_before() const { return before_; }
    const std::string& output() const { return output_; }
    pid_t pid() const { return child_; }
    void type(std::string_view keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
    }

  private:
    int master_ = -1, slave_ = -1;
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
    ASSERT_TRUE(helper.read_until("ready")) << helper.output();
    termios raw = helper.mode_now();
    EXPECT_FALSE(raw.c_lflag & ECHO) << "raw mode while the program runs";
    EXPECT_FALSE(raw.c_lflag & ICANON);
    EXPECT_TRUE(raw.c_lflag & ISIG) << "Ctrl-C still breaks";

    if (GetParam().signal != 0) {
        kill(helper.pid(), GetParam().signal);
    } else {
        helper.type("a\x1b");
    }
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
    helper.type("\x1b[A");
    EXPECT_EQ(helper.wait_for_exit(300ms), -1) << "the cursor key ended the program";
    helper.type("\x1b");
    EXPECT_EQ(helper.wait_for_exit(), 4);
}

TEST(TerminalCtrlCTest, CtrlCTypedOnTheTerminalIsABreak) {
    HelperOnTerminal helper;
    ASSERT_TRUE(helper.read_until("ready")) << helper.output();
    helper.type("\x03");
    EXPECT_EQ(helper.wait_for_exit(), 0);
    EXPECT_EQ(count_of(helper.output(), EXIT_LINE), 1) << helper.output();
    EXPECT_TRUE(same_mode(helper.mode_now(), helper.mode_before()));
}

}  // namespace
