#include "netkern/boot.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "netkern/driver.h"
#include "netkern/resident_driver.h"
#include "pc/machine.h"

namespace netkern {

int boot_program(const pc::ProgramEntry& entry, int argc, char** argv,
                 const BeforeEntry& before_entry) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // Every setting is read and checked before the PC starts, so a refused one leaves
        // nothing behind: no screen drawn, no screen dump written.
        const pc::BootOptions options = pc::BootOptions::from_host();
        const Settings settings = settings_from_host();
        pc::Machine machine(options);
        ResidentDriverLoad driver(settings);
        if (before_entry) {
            before_entry(settings);
        }
        const int code = pc::run_program(entry, args);
        // The program said "TCP_ERROR: " in its own words; the host's side of it follows.
        if (driver.driver()) {
            if (auto failure = driver.driver()->tcp().listen_failure()) {
                std::fprintf(stderr, "%s\n", listen_failure_text(*failure).c_str());
            }
        }
        return code;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

}  // namespace netkern
