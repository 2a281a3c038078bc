#include "pc/deferred_event.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace pc {

namespace {

std::mutex events_mutex;
std::vector<DeferredEvent*> events;

}  // namespace

DeferredEvent::DeferredEvent(std::function<void()> handler) : handler_(std::move(handler)) {
    std::lock_guard lock(events_mutex);
    events.push_back(this);
}

DeferredEvent::~DeferredEvent() {
    std::lock_guard lock(events_mutex);
    events.erase(std::remove(events.begin(), events.end(), this), events.end());
}

void DeferredEvent::set_handler(std::function<void()> handler) { handler_ = std::move(handler); }

void DeferredEvent::enable() { mode_.store(Mode::Enabled); }

void DeferredEvent::disable() {
    mode_.store(Mode::Disabled);
    pending_.store(false);
}

void DeferredEvent::raise() {
    if (mode_.load() != Mode::Disabled) {
        pending_.store(true);
    }
}

bool DeferredEvent::dispatch() {
    if (mode_.load() != Mode::Enabled || !pending_.load()) {
        return false;
    }
    pending_.store(false);
    mode_.store(Mode::Held);
    if (handler_) {
        handler_();
    }
    // Disabled by the handler stays disabled; otherwise enabled again, with whatever raise came
    // in the meantime left as one pending mark.
    Mode held = Mode::Held;
    mode_.compare_exchange_strong(held, Mode::Enabled);
    return true;
}

void dispatch_deferred_events() {
    std::vector<DeferredEvent*> snapshot;
    {
        std::lock_guard lock(events_mutex);
        snapshot = events;
    }
    for (auto* event : snapshot) {
        event->dispatch();
    }
}

}  // namespace pc
