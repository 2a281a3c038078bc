// ping's host main: the PC booted with the resident driver, running ping with its command line.

#include <span>
#include <string>

#include "netkern/boot.h"
#include "ping/ping_program.h"

int main(int argc, char** argv) {
    return netkern::boot_program(
        [](std::span<const std::string> parameters) { ping::ping_main(parameters); }, argc, argv);
}
