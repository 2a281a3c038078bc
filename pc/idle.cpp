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

#include "pc/host_timer.h"
#include "pc/machine_parts.h"
#include "pc/program.h"
#include "pc/screen.h"

namespace pc {

namespace {

// The eventfd that ends an idle wait; -1 while no machine runs. An atomic int, so a signal
// handler may read it.
std::atomic<int> wake_descriptor{-1};
static_assert(std::atomic<int>::is_always_lock_free);

struct Source {
    IdleFdCollector collector;
    IdleFdReporter reporter;
    BeforeSleep before_sleep;
    SomethingWaiting something_waiting;
};

// Waits in a row that may return at once for what a source has waiting, before one looks at the
// host again: a server's loop takes a connection's input within a pass per listener. Counted on
// the main flow only.
constexpr int MOST_WAITS_WITHOUT_A_LOOK = 3;
int waits_without_a_look = 0;

// Never destroyed: sources may be globals of other files, gone in an order no file controls.
struct Sources {
    std::mutex mutex;
    std::map<int, Source> sources;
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

}  // namespace

IdleSource::IdleSource(IdleFdCollector collector, IdleFdReporter reporter, BeforeSleep before_sleep,
                       SomethingWaiting something_waiting) {
    auto& s = sources();
    std::lock_guard lock(s.mutex);
    id_ = s.next_id++;
    s.sources.emplace(id_, Source{std::move(collector), std::move(reporter),
                                  std::move(before_sleep), std::move(something_waiting)});
}

IdleSource::~IdleSource() {
    auto& s = sources();
    std::lock_guard lock(s.mutex);
    s.sources.erase(id_);
}

void wake_idle() {
    int descriptor = wake_descriptor.load();
    if (descriptor >= 0) {
        uint64_t one = 1;
        // Only fails when the counter is full, and then a wake-up is pending anyway.
        [[maybe_unused]] auto written = write(descriptor, &one, sizeof one);
    }
}

void before_host_sleep() {
    thread_local std::vector<BeforeSleep> hooks;
    hooks.clear();
    {
        auto& s = sources();
        std::lock_guard lock(s.mutex);
        for (const auto& [id, source] : s.sources) {
            if (source.before_sleep) {
                hooks.push_back(source.before_sleep);
            }
        }
    }
    for (const BeforeSleep& hook : hooks) {
        hook();
    }
}

bool idle_wait() {
    check_break();
    screen_refresh();
    int wake = wake_descriptor.load();
    if (boot::manual_clock_running() || wake < 0) {
        return false;
    }
    // Kept from wait to wait: a server passes here once a loop pass.
    struct Collected {
        Source source;
        size_t first, end;  // its entries in the poll list
    };
    thread_local std::vector<pollfd> descriptors;
    thread_local std::vector<Collected> collected;
    descriptors.assign({{wake, POLLIN, 0}});
    collected.clear();
    auto keyboard = boot::keyboard_wait_descriptor();
    if (keyboard) {
        descriptors.push_back({*keyboard, POLLIN, 0});
    }
    {
        auto& s = sources();
        std::lock_guard lock(s.mutex);
        for (const auto& [id, source] : s.sources) {
            collected.push_back({source, 0, 0});
        }
    }
    // Outside the lock: a collector may register or drop a source of its own.
    const bool something_waiting =
        std::any_of(collected.begin(), collected.end(), [](const Collected& entry) {
            return entry.source.something_waiting && entry.source.something_waiting();
        });
    if (something_waiting && waits_without_a_look < MOST_WAITS_WITHOUT_A_LOOK) {
        ++waits_without_a_look;
        boot::IdleTicks ticks;  // a tick that has come is raised all the same
        check_break();
        return keyboard.has_value();
    }
    waits_without_a_look = 0;
    for (Collected& entry : collected) {
        if (entry.source.before_sleep) {
            entry.source.before_sleep();
        }
        entry.first = descriptors.size();
        entry.source.collector(descriptors);
        entry.end = descriptors.size();
    }

    int ready = 0;
    {
        // The wait ends at the next timer interrupt, which it raises itself when it ends.
        boot::IdleTicks ticks;
        // A look while something waits does not block: what waits may be held by the source
        // rather than by a descriptor that reads ready.
        const timespec limit =
            something_waiting ? timespec{0, 0} : as_timespec(boot::time_to_next_timer_interrupt());
        ready = ppoll(descriptors.data(), descriptors.size(), &limit, nullptr);
    }
    if (ready > 0) {
        if (descriptors[0].revents != 0) {
            drain_wake_channel(wake);
        }
        if (keyboard && descriptors[1].revents != 0) {
            boot::read_keyboard_input();
        }
    }
    if (ready >= 0) {
        for (const Collected& entry : collected) {
            if (entry.source.reporter) {
                entry.source.reporter(
                    std::span(descriptors).subspan(entry.first, entry.end - entry.first));
            }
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
