// A break while the program waits for a child it runs through the command interpreter: the child
// is asked to end (and killed if it will not), reaped, and the program ends through its handler.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pc/command_interpreter.h"
#include "pc/machine.h"
#include "pc/program.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child writes its process number to this file, then sleeps far longer than any test runs.
constexpr const char* PID_FILE = "child.pid";
// Attempts, 10 ms apart, at seeing the child start and at seeing it gone.
constexpr int ATTEMPTS = 2000;

class ChildBreakTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        previous_directory_ = fs::current_path();
        fs::current_path(folder_.path());
    }
    void TearDown() override { fs::current_path(previous_directory_); }

    // The child's process number once it has written it; 0 if it did not.
    static pid_t wait_for_child_pid() {
        for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
            std::ifstream file(PID_FILE);
            pid_t pid = 0;
            if (file >> pid && pid > 0) {
                return pid;
            }
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }

    fs::path previous_directory_;
    testing_support::TempFolder folder_{"child"};
};

TEST_P(ChildBreakTest, BreakEndsTheChildAndThenTheProgram) {
    {
        std::ofstream script("child");
        script << "#!/bin/sh\n"
               << GetParam() << "\necho $$ > " << PID_FILE << ".new\nmv " << PID_FILE << ".new "
               << PID_FILE << "\nexec sleep 1000\n";
    }
    fs::permissions("child", fs::perms::owner_all);

    pc::BootOptions options = pc::BootOptions::for_tests();
    options.clock = pc::ClockMode::Real;
    options.handle_signals = true;
    options.environment = {"PATH=/usr/bin:/bin"};
    pc::Machine machine(options);
    int handler_runs = 0;
    bool returned = false;
    pid_t child = 0;
    bool outlived_the_break = false;
    std::thread breaker([&] {
        child = wait_for_child_pid();
        kill(getpid(), SIGTERM);
        // The PC ends the child and reaps it; should it not, the test does, so that it ends.
        for (int attempt = 0; child != 0 && kill(child, 0) == 0; ++attempt) {
            if (attempt == ATTEMPTS) {
                outlived_the_break = true;
                kill(child, SIGKILL);
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    const int code = pc::run_program(
        [&](auto) {
            pc::set_exit_procedure([&] { ++handler_runs; });
            pc::dos::run_command_line("child");
            returned = true;
        },
        {});
    breaker.join();
    ASSERT_NE(child, 0) << "the child did not start";
    EXPECT_EQ(code, pc::BREAK_EXIT_CODE);
    EXPECT_EQ(handler_runs, 1);
    EXPECT_FALSE(returned) << "the break did not end the program";
    EXPECT_FALSE(outlived_the_break) << "the child was not ended";
    // Reaped: not even a zombie is left.
    EXPECT_EQ(kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

INSTANTIATE_TEST_SUITE_P(Children, ChildBreakTest, ::testing::Values("", "trap '' TERM"),
                         [](const auto& info) {
                             return std::string(info.param).empty() ? "EndsWhenAsked"
                                                                    : "IgnoresTheRequest";
                         });

}  // namespace
