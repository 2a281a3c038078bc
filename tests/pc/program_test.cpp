// A program's life: how it ends, and that its termination handler runs exactly once.

#include "pc/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pc/bios.h"
#include "pc/console.h"
#include "pc/idle.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/screen.h"

namespace {

// One way for a program to end, with the exit code and error text it should give. The body runs
// after the exit procedure is set, and exit_extra runs inside that procedure, so a case can make
// the handler itself exit or throw.
struct Ending {
    const char* name;
    std::function<void()> body;        // the program after it set its exit procedure
    std::function<void()> exit_extra;  // what the exit procedure does after counting
    int code;
    const char* runtime_error;  // expected on standard error, or nullptr
};

TEST(ProgramTest, EveryEndingRunsTheTerminationHandlerOnce) {
    // An exit code of 0x105 is cut to its low byte, 5. An exit or error inside the handler
    // replaces the code chosen before it, so 2 becomes 7 and 0 becomes 1, and it must not start
    // the handler a second time. Control bytes in an error message come out as their code page 437
    // characters in UTF-8: 0x1B as ←, 0x07 as • and 0x82 as é.
    const Ending endings[] = {
        {"normal return", [] {}, [] {}, 0, nullptr},
        {"exit_program", [] { pc::exit_program(3); }, [] {}, 3, nullptr},
        {"exit code keeps its low byte", [] { pc::exit_program(0x105); }, [] {}, 5, nullptr},
        {"fatal error", [] { throw std::runtime_error("boom"); }, [] {}, 1, "boom"},
        {"fatal error of no std::exception", [] { throw 42; }, [] {}, 1, "unknown exception"},
        {"fatal error with control bytes", [] { throw std::runtime_error("bad\x1b[2J\a\x82"); },
         [] {}, 1, "bad←[2J•é"},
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
    // A temporary file takes the place of standard output, so the test can read back what the text
    // screen printed.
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
        // With a text screen the error goes there and standard error stays empty; with no screen,
        // as in the test above, the same message goes to standard error.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(code, pc::FATAL_ERROR_EXIT_CODE);
        // The message is 15 + 9 = 24 characters long, so the 26 compared include two blanks after
        // it. It stands on row 2, below the line the handler wrote.
        EXPECT_EQ(pc::console::row_text(2).substr(0, 26), "Runtime error: disk full  ");
    }
    // The machine is gone by now, so whatever it printed on its way out is in the file. The screen
    // must let go of the stream before it is closed.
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
            // A span does not own its strings, so they are copied for the check after the run.
            seen.assign(given.begin(), given.end());
            pc::set_exit_procedure([&] { ran.push_back("first"); });
            pc::set_exit_procedure([&] { ran.push_back("second"); });
        },
        args);
    EXPECT_EQ(seen, args);
    // Setting a procedure replaces the earlier one; the two are not chained.
    EXPECT_EQ(ran, std::vector<std::string>{"second"});
}

// A write to standard output that fails ends the program through its exit path at once; what
// the termination handler still writes there is dropped. A reader that has gone is no error to
// report; any other failure is a fatal error, told on standard error.
TEST(ProgramTest, FailedStandardOutputEndsTheProgramThroughItsHandler) {
    struct Case {
        const char* name;
        std::function<std::FILE*()> open;
        std::string errors;
    };
    // Both streams open normally and fail only on writing: a pipe without a reader gives EPIPE,
    // and /dev/full gives ENOSPC. The first must leave standard error empty, while the second must
    // report the system's text for the error.
    const Case cases[] = {
        {"reader gone",
         [] {
             int ends[2];
             EXPECT_EQ(pipe(ends), 0);
             close(ends[0]);
             return fdopen(ends[1], "w");
         },
         ""},
        {"disk full", [] { return std::fopen("/dev/full", "w"); },
         std::string(pc::RUNTIME_ERROR_PREFIX) +
             "cannot write standard output: " + std::strerror(ENOSPC) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* output = c.open();
        ASSERT_NE(output, nullptr);
        pc::set_screen_output(output);
        {
            pc::BootOptions options = pc::BootOptions::for_tests();
            options.screen = pc::ScreenMode::Text;
            // Without this, a write to the pipe that has no reader would raise SIGPIPE, whose
            // default action ends the whole test process before the write can return an error.
            options.handle_signals = true;  // as a program's boot: SIGPIPE ignored
            pc::Machine machine(options);
            int handler_runs = 0;
            int writes = 0;
            testing::internal::CaptureStderr();
            int code = pc::run_program(
                [&](auto) {
                    pc::set_exit_procedure([&] {
                        ++handler_runs;
                        pc::console::write_line("terminated");
                        pc::write_standard_output("after\r\n");
                    });
                    // The lines are 6 bytes each, 600 in all, which could fit in a stdio buffer
                    // without an error. The count stays at 0 only if the first write is pushed out
                    // at once and its failure leaves this loop.
                    for (; writes < 100; ++writes) {
                        pc::write_standard_output("line\r\n");
                    }
                },
                {});
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors);
            EXPECT_EQ(code, pc::FATAL_ERROR_EXIT_CODE);
            EXPECT_EQ(handler_runs, 1);
            EXPECT_EQ(writes, 0) << "the first failed write ends the program";
        }
        // The order matters: the machine ends with the scope above, then the screen drops the
        // stream, and only then is it closed.
        pc::set_screen_output(nullptr);
        std::fclose(output);
    }
}

// The parameter is the number of the signal to raise.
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
                // Reached only if none of the three calls above, each a point where a break can
                // end a program, cuts the handler short.
                handler_finished = true;
            });
            // raise returns after the signal handler has run, so the request is already visible in
            // the next line. The signal only records the break; the program ends when it next
            // polls.
            raise(GetParam());
            EXPECT_TRUE(pc::break_requested());
            // No key can arrive, as the test options leave standard input alone, so the loop ends
            // only because key_pressed does not return once a break is pending.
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
                             // The names must differ, because they become part of the test names.
                             // A signal added to the list needs its own branch here, or it would
                             // also be called SIGHUP.
                             return info.param == SIGINT    ? "SIGINT"
                                    : info.param == SIGTERM ? "SIGTERM"
                                                            : "SIGHUP";
                         });

TEST(ProgramBreakTest, BreakEndsAnyPollingPoint) {
    // The break is raised before each call, so the call must end the program instead of returning.
    // For read_key the exit code tells this apart from an ordinary failure: with no key to come
    // under the manual clock it throws a logic_error, which would give 1 instead of 0.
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
    // Stays at -1 if the exit procedure never finishes its measurement, which the check for at
    // least 0 below would catch.
    int ticks = -1;
    int code = pc::run_program(
        [&](auto) {
            pc::set_exit_procedure([&] {
                ++handler_runs;
                // On the exit path a break ends nothing more, but its signal still wakes the
                // idle wait: with one just taken each wait ends at once, where it would
                // otherwise last until the next tick.
                constexpr int WAITS = 30;
                const uint32_t start = pc::bios_tick_count();
                for (int i = 0; i < WAITS; ++i) {
                    raise(SIGTERM);
                    pc::idle_wait();
                }
                ticks = static_cast<int>(pc::bios_tick_count() - start);
            });
            raise(SIGTERM);
            // The loop needs no condition of its own, since key_pressed takes the pending break
            // and leaves through the exit path.
            for (;;) {
                pc::key_pressed();
            }
        },
        {});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(handler_runs, 1);
    EXPECT_GE(ticks, 0);
    // Thirty waits that each lasted until the next tick would move the count by about 30. The
    // limit of 3 leaves room for ticks that pass anyway while the loop runs.
    EXPECT_LE(ticks, 3);
}

TEST(ProgramBreakTest, SignalHandlersGoWithTheMachine) {
    struct sigaction before {};
    // With a null new action, sigaction only reads the current setting and changes nothing.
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
    // The comparison is with the handler found before boot, not with SIG_DFL, so it also holds
    // under a test runner that installs its own.
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
