#pragma once
// ping's clock: the BIOS tick count, about 18.2 ticks a second, and deadlines on it.
//
// The BIOS count starts again at zero at midnight. ping's clock does not: each time the count
// is found lower than at the reading before, a day of ticks is added to every later reading,
// so a deadline or a round-trip time that straddles midnight comes out as if the count had
// gone on.

#include <cstdint>

namespace ping {

// Ticks since the midnight before the program's first reading.
uint32_t clock_ticks();
// The tick count at which a wait of this many milliseconds, starting now, ends.
uint32_t deadline_after(uint32_t milliseconds);
// True once the clock has reached the deadline.
bool deadline_passed(uint32_t deadline);

}  // namespace ping
