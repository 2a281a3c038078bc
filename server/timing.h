#pragma once
// The server's clock, seconds since midnight from the BIOS tick count, and its short wait.

#include <cstdint>

// The server clock's step: the tick's length to ten places, the figure the server counts with.
constexpr double SECONDS_PER_TICK = 0.0549254932;
// A reading the clock never reaches: "not being timed".
constexpr float TIMESTAMP_UNSET = 86800;

// Seconds since midnight from the BIOS tick count (55 ms steps).
float server_clock();
// Seconds since a stored reading; a reading below it means midnight has passed.
float seconds_since(float since);
// Waits units x 10 microseconds through the BIOS wait service.
void short_wait(uint32_t units);
