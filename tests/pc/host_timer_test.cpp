// The host timer thread the tick thread and the driver's late push run on.

#include "pc/host_timer.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool eventually(const std::atomic<int>& runs, int wanted) {
    const auto give_up = std::chrono::steady_clock::now() + 3s;
    while (runs.load() < wanted && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    return runs.load() >= wanted;
}

bool blocked_here(int signal) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

// The handler runs on the timer's own thread, with the signals it was given blocked there and
// only there, once for each time the timer comes due; the stop's own wake-up runs it no more.
TEST(HostTimerThreadTest, RunsItsHandlerOnItsOwnThreadAtEachExpiryUntilStopped) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    std::atomic<int> runs{0};
    std::atomic<bool> own_thread{false}, given_blocked{false}, other_blocked{true};
    const auto caller = std::this_thread::get_id();
    pc::HostTimerThread timer("test timer", blocked, [&] {
        own_thread = std::this_thread::get_id() != caller;
        given_blocked = blocked_here(SIGUSR1);
        other_blocked = blocked_here(SIGUSR2);
        ++runs;
    });
    EXPECT_FALSE(blocked_here(SIGUSR1)) << "the caller's mask is as it was";

    timer.set_after(0ns);
    ASSERT_TRUE(eventually(runs, 1));
    EXPECT_TRUE(own_thread);
    EXPECT_TRUE(given_blocked);
    EXPECT_FALSE(other_blocked);

    timer.set_at(std::chrono::steady_clock::now() - 1s);  // a time past is due at once
    ASSERT_TRUE(eventually(runs, 2));

    timer.set_after(1h);
    timer.stop();
    EXPECT_EQ(runs.load(), 2);
}

}  // namespace
