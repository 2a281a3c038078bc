#pragma once
// The server's main program: start-up, the connection loop, idle time-outs and termination.

#include <string_view>

// A listener idle this long is closed and listens again.
constexpr float IDLE_TIMEOUT_S = 15;

constexpr std::string_view DRIVER_MISSING_MESSAGE = "NETKERN not loaded";
constexpr std::string_view TERMINATED_MESSAGE = "ZARVO WEB SERVER terminated";

void shutdown_handler();

// Start-up and the loop; returns only through the exit path.
void zarvo_main();
// One pass of the loop (tests drive it pass by pass).
void loop_pass();
