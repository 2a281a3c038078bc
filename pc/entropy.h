#pragma once
// Random numbers from the host's entropy source, as a hardware random number generator gives
// them: for values a peer must not be able to guess (a query's identifier).

#include <cstdint>

namespace pc {

uint16_t random_word();

}  // namespace pc
