#include "server/site_check_main.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "dyndns/service_settings.h"
#include "pc/machine.h"
#include "pc/program.h"
#include "server/site_check.h"

namespace {

constexpr int FOUND_EXIT_CODE = 1;

}  // namespace

int run_site_check() {
    SiteReport report;
    // The dynamic-DNS services' variables, as the server's start refuses them.
    const auto service_problem =
        dyndns::check_service_settings([](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            return value ? std::optional<std::string>(value) : std::nullopt;
        });
    try {
        // The PC the server would run on, with its drives and environment, but nothing of it on
        // the terminal (no screen, keyboard or screen dump) and no driver: the check reads files
        // only, and an interrupt ends it as any command would.
        pc::BootOptions options = pc::BootOptions::from_host();
        options.screen = pc::ScreenMode::None;
        options.screen_dump_path.clear();
        options.keyboard_from_stdin = false;
        options.handle_signals = false;
        pc::Machine machine(options);
        const int code =
            pc::run_program([&](std::span<const std::string>) { report = check_site(); }, {});
        if (code != 0) {
            return code;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return FOUND_EXIT_CODE;
    }
    if (service_problem) {
        report.findings.insert(
            report.findings.begin(),
            {FindingKind::StartUp, *service_problem + ", and zarvo ends at start"});
    }
    std::fputs(report_text(report).c_str(), stdout);
    return report.findings.empty() ? 0 : FOUND_EXIT_CODE;
}
