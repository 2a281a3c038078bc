// A tiny program for the terminal test: it boots the PC from the host as a program does, says
// "ready" on standard error, and then does what its first argument names:
//   (nothing)       spins on the keyboard check until ESC (exit code 4) or a break;
//   console-lines   writes numbered lines through the console, checking the keyboard between;
//   output-lines    the same through DOS standard output;
//   run LINE...     runs the command line through the command interpreter, says "child ended"
//                   and its code, then spins as with nothing;
//   abort, segv, terminate, exit
//                   draws a line, waits for a key, then dies that way (exit: std::exit(5)).
// Its exit procedure says "exit procedure ran" on standard error.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "pc/command_interpreter.h"
#include "pc/console.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/program.h"
#include "pc/screen.h"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

[[noreturn]] void spin_until_esc() {
    for (;;) {
        if (pc::key_pressed() && pc::read_key() == pc::KEY_ESC) {
            pc::exit_program(4);
        }
    }
}

void run(std::span<const std::string> args) {
    const std::string_view mode = args.empty() ? "" : std::string_view(args[0]);
    if (mode == "console-lines" || mode == "output-lines") {
        for (int line = 1;; ++line) {
            const std::string text = "line " + std::to_string(line);
            if (mode == "console-lines") {
                pc::console::write_line(text);
            } else {
                pc::write_standard_output(text + "\r\n");
            }
            pc::key_pressed();
        }
    }
    if (mode == "run") {
        std::string command_line;
        for (const std::string& word : args.subspan(1)) {
            command_line += (command_line.empty() ? "" : " ") + word;
        }
        // Drawn first, so that a full screen is on when the child starts.
        pc::console::write_line("running " + command_line);
        pc::key_pressed();
        const int code = pc::dos::run_command_line(command_line);
        say("child ended " + std::to_string(code));
    }
    if (mode == "abort" || mode == "segv" || mode == "terminate" || mode == "exit") {
        pc::console::write_line("drawn");
        pc::screen_refresh();
        pc::read_key();
        if (mode == "exit") {
            std::exit(5);
        }
        if (mode == "abort") {
            std::abort();
        }
        if (mode == "segv") {
            raise(SIGSEGV);
        }
        std::terminate();
    }
    spin_until_esc();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    pc::Machine machine(pc::BootOptions::from_host());
    return pc::run_program(
        [](std::span<const std::string> given) {
            pc::set_exit_procedure([] { say("exit procedure ran"); });
            say("ready");
            run(given);
        },
        args);
}
