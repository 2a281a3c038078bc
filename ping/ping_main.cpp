// ping's host main: the PC booted with the resident driver, running ping with its command line.
// ping's own options are "-name=value"; the main answers "--help" and "--version" before the
// boot, which no host name and no option of ping's can be (a host never begins with "-").

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "netkern/boot.h"
#include "ping/ping_program.h"

namespace {

constexpr std::string_view USAGE_TEXT = R"(Usage: ping [-name=value ...] host[:port]
       ping --help | --version

Sends one ICMP echo request per period (1 s at the start) to the host, a dotted address or a
name looked up with DNS, and shows the replies on one line. Keys: "+" lengthens the period,
"-" shortens it, ESC ends.

Options (the name in any case; failing one, an environment variable of the name in upper
case): -dns=ADDRESS, -domain=NAMES, -gateway=ADDRESS, -netmask=ADDRESS, -time=ADDRESS,
-mss=16..1024, -rwin=16..4096, -d. Without them the driver's NETKERN_* settings count.

Sending ICMP needs a raw socket (root or CAP_NET_RAW) or the host's unprivileged ICMP socket
(net.ipv4.ping_group_range). Documentation: README.md ("ping") and docs/settings.md of the
source, installed in share/doc/zarvo.
)";

}  // namespace

int main(int argc, char** argv) {
    const std::span<char*> arguments(argv + 1, static_cast<size_t>(argc > 1 ? argc - 1 : 0));
    for (const std::string_view argument : arguments) {
        if (argument == "--help") {
            std::fputs(USAGE_TEXT.data(), stdout);
            return 0;
        }
    }
    for (const std::string_view argument : arguments) {
        if (argument == "--version") {
            std::printf("ping (zarvo) %s\n", ZARVO_VERSION);
            return 0;
        }
    }
    return netkern::boot_program(
        [](std::span<const std::string> parameters) { ping::ping_main(parameters); }, argc, argv);
}
