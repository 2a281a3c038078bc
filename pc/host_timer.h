#pragma once
// A host thread of its own that sleeps on a host timer and runs a handler each time the timer
// comes due: the PC's tick thread and the driver's late push.

#include <signal.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "pc/owned_descriptor.h"

namespace pc {

// A length of time as the host's calls take it.
timespec as_timespec(std::chrono::nanoseconds length);
// A time point of the steady clock as the host's monotonic clock gives it (the same clock).
timespec as_monotonic_timespec(std::chrono::steady_clock::time_point at);

class HostTimerThread {
  public:
    // name: what the timer is for, in the message when the host gives none. The thread runs
    // with the signals in `blocked` blocked, so that those go to the program's flow instead.
    // The timer is not set until set_at or set_after.
    HostTimerThread(std::string_view name, const sigset_t& blocked,
                    std::function<void()> on_expiry);
    ~HostTimerThread();
    HostTimerThread(const HostTimerThread&) = delete;
    HostTimerThread& operator=(const HostTimerThread&) = delete;

    // Due at a time of the steady clock; a time past is due at once.
    void set_at(std::chrono::steady_clock::time_point at);
    // Due after a wait from now; nothing or less is due at once.
    void set_after(std::chrono::nanoseconds wait);

    // Asks the thread to end and makes the timer due at once, so that it wakes to see it; a
    // handler running meanwhile finishes first. Once asked, asking again does nothing.
    void request_stop();
    // request_stop, then waits for the thread to end. Nothing runs the handler afterwards; the
    // timer may still be set.
    void stop();

  private:
    OwnedDescriptor timer_;
    std::jthread thread_;
};

}  // namespace pc
