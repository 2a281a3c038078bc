// zarvo's host main: the PC booted with the resident driver, running the server. The server reads
// no command-line arguments; "--check" alone runs the site check instead.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dyndns/service_settings.h"
#include "netkern/boot.h"
#include "server/main_loop.h"
#include "server/site_check_main.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--check") {
        return run_site_check();
    }
    // The dynamic-DNS services' variables are refused before the boot, as the PC's and the
    // driver's settings are: a wrong one is a message on standard error and exit code 1.
    auto problem =
        dyndns::check_service_settings([](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            return value ? std::optional<std::string>(value) : std::nullopt;
        });
    if (problem) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 1;
    }
    return netkern::boot_program([](std::span<const std::string>) { zarvo_main(); }, argc, argv);
}
