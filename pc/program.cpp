#include "pc/program.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "pc/console.h"
#include "pc/cp437.h"
#include "pc/idle.h"
#include "pc/machine.h"
#include "pc/machine_parts.h"
#include "pc/screen.h"

namespace pc {

namespace {

std::function<void()> exit_procedure;
// Set while the program's entry runs: a failed write to standard output ends it then.
bool entry_running = false;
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
    // Shown where the program's own lines are; with no screen output, or none that still
    // reaches the user, on standard error.
    bool on_screen = false;
    try {
        on_screen = boot_options().screen != ScreenMode::None && !boot::screen_output_lost();
    } catch (const std::logic_error&) {
        // No machine: standard error it is.
    }
    if (!on_screen) {
        // The text may hold a program's bytes: glyphs, never terminal controls.
        std::string shown = cp437_to_utf8(line) + "\n";
        std::fwrite(shown.data(), 1, shown.size(), stderr);
        std::fflush(stderr);
    } else {
        console::write_line(line);
    }
}

// The terminal back with async-signal-safe calls: the process is about to die.
void restore_terminal_before_death() {
    boot::restore_screen_terminal_now();
    boot::restore_keyboard_terminal_now();
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    restore_terminal_before_death();
    if (previous_terminate != nullptr) {
        previous_terminate();
    }
    std::abort();
}

struct sigaction previous_fatal_actions[std::size(boot::FATAL_SIGNALS)];

void on_fatal_signal(int signal, siginfo_t* info, void*) {
    restore_terminal_before_death();
    // The signal's own end comes next, as if this handler had not been there: the previous
    // action (the default, or a sanitizer's report) is put back; a fault happens again when the
    // faulting instruction runs again, a sent signal is sent again.
    for (size_t i = 0; i < std::size(boot::FATAL_SIGNALS); ++i) {
        if (boot::FATAL_SIGNALS[i] == signal) {
            sigaction(signal, &previous_fatal_actions[i], nullptr);
        }
    }
    if (info == nullptr || info->si_code <= 0) {
        raise(signal);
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

bool boot::break_ends_program() {
    return break_requested() && !exit_path_taken;
}

void boot::standard_output_failed(int error) {
    if (!entry_running || exit_path_taken) {
        return;
    }
    if (error == EPIPE) {
        // Whoever read the output has stopped reading: the program's end, with nothing to say.
        exit_program(FATAL_ERROR_EXIT_CODE);
    }
    throw std::runtime_error(std::string("cannot write standard output: ") + std::strerror(error));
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
    entry_running = true;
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
    entry_running = false;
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
    entry_running = false;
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

ProcessGuards::ProcessGuards() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_pipe_);

    struct sigaction fatal {};
    fatal.sa_sigaction = on_fatal_signal;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = SA_SIGINFO;
    for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
        sigaction(FATAL_SIGNALS[i], &fatal, &previous_fatal_actions[i]);
    }
    previous_terminate = std::set_terminate(on_terminate);
}

ProcessGuards::~ProcessGuards() {
    std::set_terminate(previous_terminate);
    for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
        sigaction(FATAL_SIGNALS[i], &previous_fatal_actions[i], nullptr);
    }
    sigaction(SIGPIPE, &saved_pipe_, nullptr);
}

}  // namespace boot

}  // namespace pc
