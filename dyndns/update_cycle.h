#pragma once
// When the dynamic-DNS work runs: the keep-alive lookup, the built-in update on the first pass of
// the main loop, the external updater at its interval after it.

#include <cstdint>
#include <string_view>

namespace dyndns {

constexpr float KEEPALIVE_INTERVAL_S = 60;
constexpr float UPDATE_INTERVAL_S = 600;
// last_update before anything has run.
constexpr float UPDATE_NEVER_RAN = 0;

bool keepalive_due(float last_keepalive, float now);
// The external updater's turn, counted from the end of its last run.
bool external_update_due(float last_update, float now);

constexpr std::string_view EXTERNAL_UPDATER_COMMAND = "dyndns.exe";
constexpr std::string_view KEEPALIVE_MESSAGE = "\xB3     keepalive send";
constexpr std::string_view RETRIEVED_MESSAGE = "Dynamic IP retrieved:";
// update_cycle ends with two short_waits of this many units: with dyndns on, every pass of the
// loop lasts at least that long, and each listener waits four passes for its turn.
constexpr uint32_t END_OF_CALL_PAUSE_UNITS = 25000;

// When the last keep-alive lookup ended (a server_clock reading).
extern float last_keepalive;
// When the last run began (the built-in update) or ended (the external updater);
// UPDATE_NEVER_RAN until the first.
extern float last_update;

// The clocks as start-up leaves them: the keep-alive counted from now, the update due at once.
void start_update_clocks();
// While keepalive is on, at its interval: one lookup of the check host keeps the line in use.
void keepalive_check();
// On every pass while dyndns is on: the built-in update on the first, the external updater when
// it is due after it, the listeners and screen rebuilt after each; then the end-of-call pause.
void update_cycle();
// Re-reads the dynamic-DNS entries of zarvo.cfg, registers the public address and writes the
// result back into zarvo.cfg as its dynip entry.
void update_dynamic_address();
// The cycle's state as at start-up (tests).
void reset_update_cycle();

}  // namespace dyndns
