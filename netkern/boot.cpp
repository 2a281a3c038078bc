#include "netkern/boot.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "netkern/resident_driver.h"
#include "pc/machine.h"

namespace netkern {

int boot_program(const pc::ProgramEntry& entry, int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        pc::Machine machine(pc::BootOptions::from_host());
        ResidentDriverLoad driver(settings_from_host());
        return pc::run_program(entry, args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

}  // namespace netkern
