#include "dyndns/update_cycle.h"

#include <gtest/gtest.h>

namespace {

using namespace dyndns;

constexpr float BEFORE_MIDNIGHT = 86400;  // a reading this many seconds past 0 is midnight

TEST(UpdateClockTest, IntervalsCountAcrossMidnight) {
    struct Case {
        const char* what;
        bool (*due)(float, float);
        float last, now;
        bool expected;
    } cases[] = {
        {"keep-alive after 59 s", keepalive_due, 1000, 1059, false},
        {"keep-alive after 60 s", keepalive_due, 1000, 1060, true},
        {"keep-alive from 10 s before midnight to 40 s after", keepalive_due, BEFORE_MIDNIGHT - 10,
         40, false},
        {"keep-alive from 10 s before midnight to 50 s after", keepalive_due, BEFORE_MIDNIGHT - 10,
         50, true},
        {"update after 599 s", external_update_due, 3000, 3599, false},
        {"update after 600 s", external_update_due, 3000, 3600, true},
        {"update from 400 s before midnight to 199 s after", external_update_due,
         BEFORE_MIDNIGHT - 400, 199, false},
        {"update from 400 s before midnight to 200 s after", external_update_due,
         BEFORE_MIDNIGHT - 400, 200, true},
        {"the same reading", external_update_due, 5000, 5000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.due(c.last, c.now), c.expected) << c.what;
    }
    EXPECT_FLOAT_EQ(seconds_between(BEFORE_MIDNIGHT - 1, 10), 11);
}

}  // namespace
