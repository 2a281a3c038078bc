/*
 * Sleeps on a one-shot host timer in a separate thread and runs a handler when it expires. set_at
 * and set_after arm the timer, and the thread's blocking read returns once it is due. Stopping
 * takes the same path: the request is recorded first, then the timer is made due, so that the
 * woken thread finds it.
 */
#include "pc/host_timer.h"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace pc {

namespace {

// The host's timer takes a zero time as "not set": due at once is its least wait instead.
constexpr timespec DUE_AT_ONCE{0, 1};

void set_timer(int timer, int flags, const timespec& due) {
    // The interval stays zero, so each setting expires once; a new one replaces what was pending.
    itimerspec when{};
    when.it_value = due;
    ::timerfd_settime(timer, flags, &when, nullptr);
}

}  // namespace

timespec as_timespec(std::chrono::nanoseconds length) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
    // 1,500,000,000 ns gives 1 s and 500,000,000 ns.
    return {static_cast<time_t>(seconds.count()), static_cast<long>((length - seconds).count())};
}

timespec as_monotonic_timespec(std::chrono::steady_clock::time_point at) {
    static_assert(std::is_same_v<std::chrono::steady_clock::duration, std::chrono::nanoseconds>);
    return as_timespec(at.time_since_epoch());
}

HostTimerThread::HostTimerThread(std::string_view name, const sigset_t& blocked,
                                 std::function<void()> on_expiry)
    : timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
    if (!timer_.valid()) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot make the " + std::string(name));
    }
    // The thread takes the mask it starts with.
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // The lambda holds the bare descriptor number, so timer_ must stay open until the thread is
    // joined.
    thread_ = std::jthread(
        [timer = timer_.get(), on_expiry = std::move(on_expiry)](std::stop_token stop) {
            while (!stop.stop_requested()) {
                uint64_t expirations = 0;
                if (::read(timer, &expirations, sizeof expirations) < 0 && errno != EINTR) {
                    break;
                }
                // This expiry may be the one request_stop made to end the read; the handler must
                // not run for it.
                if (stop.stop_requested()) {
                    break;
                }
                on_expiry();
            }
        });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

HostTimerThread::~HostTimerThread() {
    // jthread's destructor would also request a stop and join, but without waking a thread blocked
    // in read.
    stop();
}

void HostTimerThread::set_at(std::chrono::steady_clock::time_point at) {
    set_timer(timer_.get(), TFD_TIMER_ABSTIME, as_monotonic_timespec(at));
}

void HostTimerThread::set_after(std::chrono::nanoseconds wait) {
    set_timer(timer_.get(), 0, wait.count() > 0 ? as_timespec(wait) : DUE_AT_ONCE);
}

void HostTimerThread::request_stop() {
    if (thread_.request_stop()) {
        set_timer(timer_.get(), 0, DUE_AT_ONCE);
    }
}

void HostTimerThread::stop() {
    // Already joined, as when the destructor follows an explicit stop.
    if (!thread_.joinable()) {
        return;
    }
    request_stop();
    thread_.join();
}

}  // namespace pc
