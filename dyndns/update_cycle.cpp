// The update cycle: its clocks, the keep-alive lookup, the runs of the built-in update and of
// the external updater, and the rebuild of the server's listeners after each run.

#include "dyndns/update_cycle.h"

namespace dyndns {

float seconds_between(float earlier, float later) {
    if (later < earlier) {
        later += SECONDS_PER_DAY;
    }
    return later - earlier;
}

bool keepalive_due(float last_keepalive, float now) {
    return seconds_between(last_keepalive, now) >= KEEPALIVE_INTERVAL_S;
}

bool external_update_due(float last_update, float now) {
    return seconds_between(last_update, now) >= UPDATE_INTERVAL_S;
}

}  // namespace dyndns
