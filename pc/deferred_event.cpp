#include "pc/deferred_event.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace pc {

namespace {

// Never destroyed: events that are globals of other files unregister themselves during the
// program's static tear-down, in an order no file controls.
struct Registry {
    std::mutex mutex;
    std::vector<DeferredEvent*> events;
};

Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

}  // namespace

DeferredEvent::DeferredEvent(std::function<void()> handler) : handler_(std::move(handler)) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.events.push_back(this);
}

DeferredEvent::~DeferredEvent() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.events, this);
}

void DeferredEvent::set_handler(std::function<void()> handler) {
    handler_ = std::move(handler);
}

void DeferredEvent::enable() {
    mode_.store(Mode::Enabled);
}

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
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        snapshot = r.events;
    }
    for (auto* event : snapshot) {
        event->dispatch();
    }
}

}  // namespace pc
