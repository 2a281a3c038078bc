// A program's life: how it ends, and that its termination handler runs exactly once.

#include "pc/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pc/bios.h"
#include "pc/console.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/screen.h"

namespace {

using namespace std::chrono_literals;

struct Ending {
    const char* name;
    std::function<void()> body;        // the program after it set its exit procedure
    std::function<void()> exit_extra;  // what the exit procedure does after counting
    int code;
    const char* runtime_error;  // expected on standard error, or nullptr
};

TEST(ProgramTest, EveryEndingRunsTheTerminationHandlerOnce) {
    const Ending endings[] = {
        {"normal return", [] {}, [] {}, 0, nullptr},
        {"exit_program", [] { pc::exit_program(3); }, [] {}, 3, nullptr},
        {"exit code keeps its low byte", [] { pc::exit_program(0x105); }, [] {}, 5, nullptr},
        {"fatal error", [] { throw std::runtime_error("boom"); }, [] {}, 1, "boom"},
        {"fatal error of no std::exception", [] { throw 42; }, [] {}, 1, "unknown exception"},
        {"handler exits", [] { pc::exit_program(2); }, [] { pc::exit_program(7); }, 7, nullptr},
        {"handler fails", [] {}, [] { throw std::runtime_error("in handler"); }, 1, "in handler"},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        pc::Machine machine(pc::BootOptions::for_tests());
        int handler_runs = 0;
        testing::internal::CaptureStderr();
        int code = pc::run_program(
            [&](std::span<const std::string>) {
                pc::set_exit_procedure([&] {
                    ++handler_runs;
                    ending.exit_extra();
                });
                ending.body();
            },
            {});
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, ending.code);
        EXPECT_EQ(handler_runs, 1);
        if (ending.runtime_error) {
            EXPECT_EQ(errors, std::string(pc::RUNTIME_ERROR_PREFIX) + ending.runtime_error + "\n");
        } else {
            EXPECT_EQ(errors, "");
        }
    }
}

TEST(ProgramTest, FatalErrorShowsOnTheScreenAfterTheHandlersLastLine) {
    std::FILE* output = std::tmpfile();
    ASSERT_NE(output, nullptr);
    pc::set_screen_output(output);
    {
        pc::BootOptions options = pc::BootOptions::for_tests();
        options.screen = pc::ScreenMode::Text;
        pc::Machine machine(options);
        testing::internal::CaptureStderr();
        int code = pc::run_program(
            [](auto) {
                pc::set_exit_procedure([] { pc::console::write_line("terminated"); });
                throw std::runtime_error("disk full");
            },
            {});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(code, pc::FATAL_ERROR_EXIT_CODE);
        EXPECT_EQ(pc::console::row_text(2).substr(0, 26), "Runtime error: disk full  ");
    }
    pc::set_screen_output(nullptr);
    std::rewind(output);
    std::string printed;
    for (int c = std::fgetc(output); c != EOF; c = std::fgetc(output)) {
        printed += static_cast<char>(c);
    }
    std::fclose(output);
    EXPECT_EQ(printed, "terminated\nRuntime error: disk full\n");
}

TEST(ProgramTest, ArgumentsReachTheEntryAndALaterProcedureReplacesTheFirst) {
    pc::Machine machine(pc::BootOptions::for_tests());
    std::vector<std::string> args{"-t", "host"};
    std::vector<std::string> seen;
    std::vector<std::string> ran;
    pc::run_program(
        [&](std::span<const std::string> given) {
            seen.assign(given.begin(), given.end());
            pc::set_exit_procedure([&] { ran.push_back("first"); });
            pc::set_exit_procedure([&] { ran.push_back("second"); });
        },
        args);
    EXPECT_EQ(seen, args);
    EXPECT_EQ(ran, std::vector<std::string>{"second"});
}

class BreakTest : public ::testing::TestWithParam<int> {};

TEST_P(BreakTest, SignalEndsASpinningProgramThroughItsHandlerOnce) {
    pc::BootOptions options = pc::BootOptions::for_tests();
    options.handle_signals = true;
    pc::Machine machine(options);
    int handler_runs = 0;
    bool handler_finished = false;
    int code = pc::run_program(
        [&](auto) {
            pc::set_exit_procedure([&] {
                ++handler_runs;
                // The break is still there, and ends nothing more.
                pc::key_pressed();
                pc::delay_ms(10);
                pc::check_break();
                handler_finished = true;
            });
            raise(GetParam());
            EXPECT_TRUE(pc::break_requested());
            while (!pc::key_pressed()) {
            }
            ADD_FAILURE() << "the break did not end the program";
        },
        {});
    EXPECT_EQ(code, pc::BREAK_EXIT_CODE);
    EXPECT_EQ(handler_runs, 1);
    EXPECT_TRUE(handler_finished);
}

INSTANTIATE_TEST_SUITE_P(BreakSignals, BreakTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                             return info.param == SIGINT    ? "SIGINT"
                                    : info.param == SIGTERM ? "SIGTERM"
                                                            : "SIGHUP";
                         });

TEST(ProgramBreakTest, BreakEndsAnyPollingPoint) {
    const std::pair<const char*, std::function<void()>> points[] = {
        {"read_key", [] { pc::read_key(); }},
        {"bios_wait", [] { pc::bios_wait(1000); }},
        {"delay_ms", [] { pc::delay_ms(1); }},
        {"check_break", [] { pc::check_break(); }},
    };
    for (const auto& [name, point] : points) {
        SCOPED_TRACE(name);
        pc::BootOptions options = pc::BootOptions::for_tests();
        options.handle_signals = true;
        pc::Machine machine(options);
        bool passed = false;
        int code = pc::run_program(
            [&](auto) {
                raise(SIGTERM);
                point();
                passed = true;
            },
            {});
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(passed);
    }
}

TEST(ProgramBreakTest, SignalWakesTheIdleWaitOfTheRealClock) {
    pc::BootOptions options = pc::BootOptions::for_tests();
    options.clock = pc::ClockMode::Real;
    options.handle_signals = true;
    pc::Machine machine(options);
    int handler_runs = 0;
    std::thread sender;
    int code = pc::run_program(
        [&](auto) {
            pc::set_exit_procedure([&] { ++handler_runs; });
            sender = std::thread([] {
                std::this_thread::sleep_for(100ms);
                kill(getpid(), SIGTERM);
            });
            auto give_up = std::chrono::steady_clock::now() + 3s;
            while (std::chrono::steady_clock::now() < give_up) {
                pc::key_pressed();
            }
            ADD_FAILURE() << "the break did not end the program";
        },
        {});
    sender.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(handler_runs, 1);
}

TEST(ProgramBreakTest, SignalHandlersGoWithTheMachine) {
    struct sigaction before {};
    sigaction(SIGTERM, nullptr, &before);
    {
        pc::BootOptions options = pc::BootOptions::for_tests();
        options.handle_signals = true;
        pc::Machine machine(options);
        struct sigaction during {};
        sigaction(SIGTERM, nullptr, &during);
        EXPECT_NE(during.sa_handler, before.sa_handler);
    }
    struct sigaction after {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
