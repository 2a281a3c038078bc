#include "pc/program.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

#include "pc/console.h"
#include "pc/idle.h"
#include "pc/machine.h"
#include "pc/machine_parts.h"
#include "pc/screen.h"

namespace pc {

namespace {

std::function<void()> exit_procedure;
// Set once the program has begun to end: from then on a break ends nothing more.
bool exit_path_taken = false;
bool screen_done = false;

// The signal that asked for a break, 0 for none. The handler touches nothing else.
std::atomic<int> break_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_break_signal(int signal) {
    int saved_errno = errno;
    int none = 0;
    break_signal.compare_exchange_strong(none, signal);
    wake_idle();
    errno = saved_errno;
}

void report_runtime_error(const std::string& what) {
    std::string line = std::string(RUNTIME_ERROR_PREFIX) + what;
    // Shown where the program's own lines are; with no screen output, on standard error.
    bool on_screen = false;
    try {
        on_screen = boot_options().screen != ScreenMode::None;
    } catch (const std::logic_error&) {
        // No machine: standard error it is.
    }
    if (!on_screen) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    } else {
        console::write_line(line);
    }
}

std::string what_of_current_exception() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

void set_exit_procedure(std::function<void()> procedure) {
    exit_procedure = std::move(procedure);
}

void exit_program(int code) {
    throw ProgramExit{code};
}

bool break_requested() {
    return break_signal.load() != 0;
}

void check_break() {
    if (break_requested() && !exit_path_taken) {
        exit_program(BREAK_EXIT_CODE);
    }
}

int run_program(const ProgramEntry& entry, std::span<const std::string> args) {
    exit_path_taken = false;
    screen_done = false;
    int code = 0;
    std::optional<std::string> fatal_error;
    try {
        entry(args);
    } catch (const ProgramExit& exit) {
        code = exit.code;
    } catch (...) {
        fatal_error = what_of_current_exception();
        code = FATAL_ERROR_EXIT_CODE;
    }

    // The exit path: the termination handler once, taken out first so that an exit from
    // inside it ends only the handler itself.
    exit_path_taken = true;
    if (auto procedure = std::exchange(exit_procedure, nullptr)) {
        try {
            procedure();
        } catch (const ProgramExit& exit) {
            code = exit.code;
        } catch (...) {
            if (!fatal_error) {
                fatal_error = what_of_current_exception();
            }
            code = FATAL_ERROR_EXIT_CODE;
        }
    }
    if (fatal_error) {
        report_runtime_error(*fatal_error);
    }
    screen_finish();
    screen_done = true;
    boot::restore_terminal();
    // DOS keeps the low byte of an exit code.
    return code & 0xFF;
}

namespace boot {

void reset_program_state() {
    exit_procedure = nullptr;
    exit_path_taken = false;
    screen_done = false;
    break_signal.store(0);
}

bool screen_finished() {
    return screen_done;
}

BreakSignals::BreakSignals() {
    struct sigaction action {};
    action.sa_handler = on_break_signal;
    sigemptyset(&action.sa_mask);
    // Other host calls carry on; the idle wait's ppoll returns at once all the same.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(BREAK_SIGNALS); ++i) {
        sigaction(BREAK_SIGNALS[i], &action, &saved_[i]);
    }
}

BreakSignals::~BreakSignals() {
    for (size_t i = 0; i < std::size(BREAK_SIGNALS); ++i) {
        sigaction(BREAK_SIGNALS[i], &saved_[i], nullptr);
    }
}

}  // namespace boot

}  // namespace pc
