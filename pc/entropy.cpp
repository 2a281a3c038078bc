#include "pc/entropy.h"

#include <random>

namespace pc {

uint16_t random_word() {
    // The host's nondeterministic source (getrandom or /dev/urandom), never a seeded generator.
    static std::random_device source;
    return static_cast<uint16_t>(source());
}

}  // namespace pc
