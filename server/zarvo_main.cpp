// zarvo's host main: the PC booted with the resident driver, running the server. The server
// itself reads no command-line arguments; the main answers the ones a Linux user tries (--help,
// --version, --check: the site check) and says where the server answers before the screen
// starts.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driverapi/ip_address.h"
#include "dyndns/service_settings.h"
#include "netkern/boot.h"
#include "netkern/resident_driver.h"
#include "netkern/settings.h"
#include "pc/machine.h"
#include "server/connection_state.h"
#include "server/main_loop.h"
#include "server/site_check_main.h"

namespace {

constexpr std::string_view USAGE_TEXT = R"(Usage: zarvo
       zarvo --check | --help | --version

zarvo serves the folder it is started in and takes no arguments: it reads "zarvo.cfg" from
that folder, which stays its working directory for the web root, the log ("zarvo.log") and
the CGI programs ("cgi_bin"). ESC, Ctrl-C or SIGTERM end it.

  --check    checks the folder's zarvo.cfg and web root and names what a browser cannot get
  --help     shows this text and ends
  --version  shows the name and version and ends

The main settings, in "zarvo.cfg" (entries end at CR LF or a comma; write the keys as
here, with no blank around "="; on/off values are switched on by YES):
  rootdir=WWW                   the web root (relative, /host/path, or C:\DOS with PC_DRIVE_C)
  logfile=YES                   every request appended to "zarvo.log"
  isdn=YES                      files sent at a quarter of the speed
and in the environment:
  NETKERN_LISTEN=127.0.0.1      the host address it listens on (0.0.0.0: every address)
  NETKERN_LISTEN_PORTS=80=8080  the host port of the server's port 80
  PC_SCREEN=tty|text|none       the status screen drawn, as lines, or not at all
  QUERY_STRING=- REQUEST_METHOD=- CONTENT_LENGTH=-
                                defined before the start, so that CGI programs get them

With the defaults it answers at http://127.0.0.1:8080/.
Documentation: README.md and docs/ (settings.md, service.md) of the source, installed in
share/doc/zarvo.
)";

std::optional<std::string> host_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string current_folder() {
    std::vector<char> path(4096);
    if (::getcwd(path.data(), path.size()) == nullptr) {
        return "the current folder";
    }
    return pc::quoted_setting_value(path.data());
}

// What a user who starts it wants to know first: which folder it serves and the URL a browser
// on this host reaches it at (every address of the host when it listens on all of them).
void say_where_it_answers(const netkern::Settings& settings) {
    if (!settings.vector) {
        return;  // no driver: the server says so itself
    }
    const std::string port = std::to_string(settings.listen_port_for(HTTP_PORT));
    std::string urls;
    const auto addresses = netkern::listen_addresses(settings.listen_address);
    for (size_t i = 0; i < addresses.size(); ++i) {
        urls += i == 0 ? "" : (i + 1 == addresses.size() ? " and " : ", ");
        urls += "http://" + driverapi::to_string(addresses[i]) + ":" + port + "/";
    }
    std::fprintf(stderr, "zarvo: serving %s at %s\n", current_folder().c_str(), urls.c_str());
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::span<char*> arguments(argv + 1, static_cast<size_t>(argc > 1 ? argc - 1 : 0));
    for (const std::string_view argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            std::fputs(USAGE_TEXT.data(), stdout);
            return 0;
        }
    }
    for (const std::string_view argument : arguments) {
        if (argument == "--version") {
            std::printf("zarvo %s\n", ZARVO_VERSION);
            return 0;
        }
    }
    if (arguments.size() == 1 && arguments[0] == std::string_view("--check")) {
        return run_site_check();
    }
    if (!arguments.empty()) {
        // A caller that passes arguments keeps working as before; the user learns they did
        // nothing. Their bytes are shown escaped, never sent to the terminal raw.
        std::string ignored;
        for (const std::string_view argument : arguments) {
            ignored += (ignored.empty() ? "" : " ") + pc::quoted_setting_value(argument);
        }
        std::fprintf(stderr,
                     "zarvo: takes no arguments and serves the folder it starts in; ignoring %s "
                     "(zarvo --help)\n",
                     ignored.c_str());
    }

    // The dynamic-DNS services' variables are refused before the boot, as the PC's and the
    // driver's settings are: a wrong one is a message on standard error and exit code 1.
    auto problem = dyndns::check_service_settings(host_variable);
    if (problem) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 1;
    }
    return netkern::boot_program([](std::span<const std::string>) { zarvo_main(); }, argc, argv,
                                 say_where_it_answers);
}
