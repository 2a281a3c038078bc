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
        // Every setting is read and checked before the PC starts, so a refused one leaves
        // nothing behind: no screen drawn, no screen dump written.
        const pc::BootOptions options = pc::BootOptions::from_host();
        const Settings driver_settings = settings_from_host();
        pc::Machine machine(options);
        ResidentDriverLoad driver(driver_settings);
        return pc::run_program(entry, args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

}  // namespace netkern
