#include "pc/idle.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "pc/machine_parts.h"
#include "pc/program.h"
#include "pc/screen.h"

namespace pc {

namespace {

constexpr std::chrono::nanoseconds IDLE_LIMIT_SLACK = std::chrono::milliseconds(2);

// The eventfd that ends an idle wait; -1 while no machine runs. An atomic int, so a signal
// handler may read it.
std::atomic<int> wake_descriptor{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Never destroyed: sources may be globals of other files, gone in an order no file controls.
struct Sources {
    std::mutex mutex;
    std::map<int, IdleFdCollector> collectors;
    int next_id = 1;
};

Sources& sources() {
    static auto* instance = new Sources;
    return *instance;
}

void drain_wake_channel(int descriptor) {
    uint64_t count = 0;
    while (read(descriptor, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

timespec as_timespec(std::chrono::nanoseconds wait) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    return {static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count())};
}

}  // namespace

IdleSource::IdleSource(IdleFdCollector collector) {
    auto& s = sources();
    std::lock_guard lock(s.mutex);
    id_ = s.next_id++;
    s.collectors.emplace(id_, std::move(collector));
}

IdleSource::~IdleSource() {
    auto& s = sources();
    std::lock_guard lock(s.mutex);
    s.collectors.erase(id_);
}

void wake_idle() {
    int descriptor = wake_descriptor.load();
    if (descriptor >= 0) {
        uint64_t one = 1;
        // Only fails when the counter is full, and then a wake-up is pending anyway.
        [[maybe_unused]] auto written = write(descriptor, &one, sizeof one);
    }
}

bool idle_wait() {
    check_break();
    screen_refresh();
    int wake = wake_descriptor.load();
    if (boot::manual_clock_running() || wake < 0) {
        return false;
    }
    std::vector<pollfd> descriptors{{wake, POLLIN, 0}};
    auto keyboard = boot::keyboard_wait_descriptor();
    if (keyboard) {
        descriptors.push_back({*keyboard, POLLIN, 0});
    }
    std::vector<IdleFdCollector> collectors;
    {
        auto& s = sources();
        std::lock_guard lock(s.mutex);
        for (const auto& [id, collector] : s.collectors) {
            collectors.push_back(collector);
        }
    }
    // Outside the lock: a collector may register or drop a source of its own.
    for (const auto& collector : collectors) {
        collector(descriptors);
    }

    // The timer interrupt's wake-up normally ends the wait; the limit, a little later, stands in
    // for a wake-up that was lost, without taking its place (one wake-up per tick, not two).
    timespec limit = as_timespec(boot::time_to_next_timer_interrupt() + IDLE_LIMIT_SLACK);
    if (ppoll(descriptors.data(), descriptors.size(), &limit, nullptr) > 0) {
        if (descriptors[0].revents != 0) {
            drain_wake_channel(wake);
        }
        if (keyboard && descriptors[1].revents != 0) {
            boot::read_keyboard_input();
        }
    }
    check_break();
    return keyboard.has_value();
}

bool wait_for_descriptor(int descriptor, short events,
                         std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        check_break();
        const auto left = deadline - std::chrono::steady_clock::now();
        // The wake-up channel is how a signal ends the poll (a negative descriptor is left out).
        const int wake = wake_descriptor.load();
        pollfd descriptors[] = {{descriptor, events, 0}, {wake, POLLIN, 0}};
        const timespec until = as_timespec(std::max(left, std::chrono::nanoseconds(0)));
        const int ready = ppoll(descriptors, std::size(descriptors), &until, nullptr);
        if (ready > 0 && descriptors[0].revents != 0) {
            return true;
        }
        if (ready > 0) {
            drain_wake_channel(wake);
        } else if ((ready == 0 && std::chrono::steady_clock::now() >= deadline) ||
                   (ready < 0 && errno != EINTR)) {
            check_break();
            return false;
        }
    }
}

namespace boot {

void wait_for_descriptor_or_wake(int descriptor, std::chrono::nanoseconds limit) {
    const int wake = wake_descriptor.load();
    // A negative descriptor is left out by the host's poll.
    pollfd descriptors[] = {{wake, POLLIN, 0}, {descriptor, POLLIN, 0}};
    const timespec until = as_timespec(std::max(limit, std::chrono::nanoseconds(0)));
    if (ppoll(descriptors, std::size(descriptors), &until, nullptr) > 0 &&
        descriptors[0].revents != 0) {
        drain_wake_channel(wake);
    }
}

WakeChannel::WakeChannel() {
    int descriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (descriptor < 0) {
        throw std::runtime_error(std::string("cannot make the idle wake-up channel: ") +
                                 std::strerror(errno));
    }
    wake_descriptor.store(descriptor);
}

WakeChannel::~WakeChannel() {
    close(wake_descriptor.exchange(-1));
}

}  // namespace boot

}  // namespace pc
