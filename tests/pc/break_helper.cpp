// A tiny program for the terminal test: it boots the PC from the host as a program does, says
// "ready", and spins on the keyboard check until ESC or a break. Its exit procedure prints one
// line.

#include <cstdio>
#include <string>
#include <vector>

#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/program.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    pc::Machine machine(pc::BootOptions::from_host());
    return pc::run_program(
        [](std::span<const std::string>) {
            pc::set_exit_procedure([] {
                std::fputs("exit procedure ran\n", stdout);
                std::fflush(stdout);
            });
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
            for (;;) {
                if (pc::key_pressed() && pc::read_key() == pc::KEY_ESC) {
                    pc::exit_program(4);
                }
            }
        },
        args);
}
