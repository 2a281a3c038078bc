// The host's main: boot the PC, load the resident driver as DOS would before the program,
// run the program, and leave through the DOS exit path.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "netkern/resident_driver.h"
#include "pc/machine.h"
#include "pc/program.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        pc::Machine machine(pc::BootOptions::from_host());
        netkern::ResidentDriverLoad driver(netkern::settings_from_host());
        return pc::run_program(program_entry, args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
