#pragma once
// Deferred event dispatch: a mark raised at interrupt time (on the timer thread) and served by
// the main flow between two of its steps. A handler never runs nested: while it runs the event
// is held, and a raise in that time leaves exactly one pending mark for the next dispatch.

#include <atomic>
#include <functional>

namespace pc {

class DeferredEvent {
public:
    enum class Mode : int {
        Disabled,  // a raise does nothing
        Enabled,   // a raise marks it pending; dispatch runs the handler
        Held,      // the handler is running; a raise is remembered for afterwards
    };

    explicit DeferredEvent(std::function<void()> handler = {});
    ~DeferredEvent();
    DeferredEvent(const DeferredEvent&) = delete;
    DeferredEvent& operator=(const DeferredEvent&) = delete;

    void set_handler(std::function<void()> handler);
    void enable();
    void disable();
    Mode mode() const { return mode_.load(); }
    bool pending() const { return pending_.load(); }

    // Interrupt-safe: only atomics.
    void raise();
    // Main flow: runs the handler once if the mark is set and the event enabled.
    // Returns whether it ran.
    bool dispatch();

private:
    std::function<void()> handler_;
    std::atomic<Mode> mode_{Mode::Disabled};
    std::atomic<bool> pending_{false};
};

// Serves every registered event that is pending: the test the main flow makes between steps
// and inside its wait loops.
void dispatch_deferred_events();

}  // namespace pc
