// zarvo's host main: the PC booted with the resident driver, running the server. zarvo reads no
// command-line arguments.

#include <span>
#include <string>

#include "netkern/boot.h"
#include "server/main_loop.h"

int main(int argc, char** argv) {
    return netkern::boot_program([](std::span<const std::string>) { zarvo_main(); }, argc, argv);
}
