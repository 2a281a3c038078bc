// zarvo's entry on the PC: it reads no command-line arguments.

#include <span>
#include <string>

#include "pc/program.h"
#include "server/main_loop.h"

void program_entry(std::span<const std::string>) {
    zarvo_main();
}
