/*
 * Tests an event whose raise() only leaves a mark; the handler runs later, from dispatch() or from
 * dispatch_deferred_events(), which serves the registered events. Raises count only after
 * enable(), and the mode is Held while the handler runs.
 */
#include "pc/deferred_event.h"

#include <gtest/gtest.h>

namespace {

using Mode = pc::DeferredEvent::Mode;

TEST(DeferredEventTest, TwoRaisesWhileTheHandlerRunsLeaveExactlyOneMoreDispatch) {
    int runs = 0;
    pc::DeferredEvent event;
    event.set_handler([&] {
        ++runs;
        // Only the first run raises again, or the event would stay pending forever. The mark is a
        // flag, not a count: two raises give one more run, and the third dispatch finds nothing.
        if (runs == 1) {
            EXPECT_EQ(event.mode(), Mode::Held);
            event.raise();
            event.raise();
        }
    });
    event.enable();
    event.raise();
    EXPECT_TRUE(event.dispatch());
    EXPECT_EQ(event.mode(), Mode::Enabled);
    EXPECT_TRUE(event.pending());
    EXPECT_TRUE(event.dispatch());
    EXPECT_FALSE(event.dispatch());
    EXPECT_EQ(runs, 2);
}

TEST(DeferredEventTest, DisabledEventIgnoresRaises) {
    int runs = 0;
    pc::DeferredEvent event([&] { ++runs; });
    event.raise();
    EXPECT_FALSE(event.pending());
    EXPECT_FALSE(event.dispatch());

    event.enable();
    event.raise();
    event.disable();
    EXPECT_FALSE(event.pending()) << "disabling drops a pending mark";
    // Enabling again must not bring back the dropped mark.
    event.enable();
    EXPECT_FALSE(event.dispatch());
    EXPECT_EQ(runs, 0);
}

TEST(DeferredEventTest, HandlerThatDisablesItsEventLeavesItDisabled) {
    pc::DeferredEvent event;
    // The disable comes last, so it must drop the fresh mark, and dispatch() must not set the mode
    // back to Enabled afterwards.
    event.set_handler([&] {
        event.raise();
        event.disable();
    });
    event.enable();
    event.raise();
    EXPECT_TRUE(event.dispatch());
    EXPECT_EQ(event.mode(), Mode::Disabled);
    EXPECT_FALSE(event.dispatch());
}

TEST(DeferredEventTest, DispatchServesEveryRegisteredPendingEventOnce) {
    int first_runs = 0, second_runs = 0, idle_runs = 0;
    pc::DeferredEvent first([&] { ++first_runs; });
    pc::DeferredEvent second([&] { ++second_runs; });
    pc::DeferredEvent idle([&] { ++idle_runs; });
    first.enable();
    second.enable();
    idle.enable();
    first.raise();
    second.raise();
    pc::dispatch_deferred_events();
    pc::dispatch_deferred_events();
    EXPECT_EQ(first_runs, 1);
    EXPECT_EQ(second_runs, 1);
    EXPECT_EQ(idle_runs, 0);
    {
        // Destroyed while still pending, the event must leave the registry, or the next dispatch
        // would reach a dead object.
        pc::DeferredEvent gone([&] { ADD_FAILURE() << "an event that went is not served"; });
        gone.enable();
        gone.raise();
    }
    pc::dispatch_deferred_events();
}

}  // namespace
