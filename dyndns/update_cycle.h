#pragma once
// When the dynamic-DNS work runs: the keep-alive lookup once a minute, the built-in update on
// the first pass of the main loop, the external updater every ten minutes after it.

namespace dyndns {

constexpr float KEEPALIVE_INTERVAL_S = 60;
constexpr float UPDATE_INTERVAL_S = 600;
constexpr float SECONDS_PER_DAY = 86400;
// last_update before anything has run.
constexpr float UPDATE_NEVER_RAN = 0;

// Seconds from one clock reading to a later one; a later reading below the earlier one means
// that midnight has passed in between.
float seconds_between(float earlier, float later);
bool keepalive_due(float last_keepalive, float now);
// The external updater's turn: ten minutes after the last run.
bool external_update_due(float last_update, float now);

}  // namespace dyndns
