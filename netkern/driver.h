#pragma once
// The resident driver: its resident memory, its sessions, and the services its interrupt
// handler is a thin adapter over. Tests call the services or the handler.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <vector>

#include "driverapi/registers.h"
#include "netkern/datagram_stack.h"
#include "netkern/resident_driver.h"
#include "netkern/resident_memory.h"
#include "netkern/sessions.h"
#include "netkern/tcp_stack.h"
#include "pc/host_timer.h"

namespace netkern {

using driverapi::Registers;

class ResidentDriver {
  public:
    explicit ResidentDriver(const Settings& settings);
    ~ResidentDriver();
    ResidentDriver(const ResidentDriver&) = delete;
    ResidentDriver& operator=(const ResidentDriver&) = delete;

    // The interrupt handler: AH function, AL subfunction; DL the error code on return.
    void handle_call(Registers& regs);

    FarPtr info_block() const { return memory_.info_block(); }
    FarPtr critical_flag() const { return memory_.critical_flag(); }
    // Pending work: accepts for waiting listeners, draining of closed connections.
    void poll() { tcp_.service(); }

    TcpStack& tcp() { return tcp_; }
    DatagramStack& datagrams() { return datagrams_; }
    const Settings& settings() const { return settings_; }

    // The idle wait's collector: descriptors with something to wake for.
    void collect_idle_fds(std::vector<pollfd>& fds) const;
    // The idle wait's reporter: which of them the wait saw ready.
    void report_idle_fds(std::span<const pollfd> fds);
    // Before the program's flow sleeps: every connection's bytes held back go out.
    void push_held_back();
    // The idle wait's question: is there input it saw that no status call has shown yet?
    bool input_awaits_status() const;

    // How long bytes held back wait for a call or a sleep of the program before the driver
    // hands them to the host by itself.
    static constexpr std::chrono::milliseconds HELD_BACK_LIMIT{10};
    // Ends the late pushes, before the connections' last chance at unload.
    void stop_late_push();

    // For tests: what the late pushes have done so far, and whether one is set to come.
    struct LatePushCounts {
        uint64_t runs = 0;
        uint64_t found_a_call = 0;  // of the runs, those that found a call inside
    };
    LatePushCounts late_push_counts() const {
        return {late_push_runs_.load(), late_pushes_that_found_a_call_.load()};
    }
    bool late_push_set() const { return late_push_armed_.load(); }
    // For tests: a late push at once, on the caller's thread, as its timer would run one.
    void late_push_now() { late_push(); }

  private:
    // The driver's mark for the length of one call; defined with the calls.
    class InsideDriver;

    void dispatch(Registers& regs);
    // After a call that leaves bytes held back: the late push is set to come, unless it is.
    void arm_late_push();
    // The late push, on the driver's own thread: what is held back goes to the host as far as
    // it takes it without a wait, unless a call is inside; then that call sets it again as it
    // leaves.
    void late_push();
    // The late push's try at the mark; false when a call holds it.
    bool push_late_if_free();
    // After a call has given the mark up: a late push that found it inside comes again.
    void hand_over_missed_late_push();
    void fill_info_block();
    // The bytes of a buffer the caller passes at ES:DI.
    static std::span<std::byte> caller_buffer(const Registers& regs, size_t count);

    Settings settings_;
    ResidentMemory memory_;
    HandleSpace handles_;
    TcpStack tcp_;
    DatagramStack datagrams_;
    // Set while a call is inside; taken atomically, as a tick handler may call from the timer
    // thread.
    std::atomic<bool> inside_call_{false};
    // Set while the late push tries the mark, so that a call meeting it waits its turn.
    std::atomic<bool> late_push_inside_{false};
    // The late push's holds of the mark so far, each counted once it gave the mark back.
    std::atomic<uint64_t> late_push_passes_{0};
    // Held by the late push while it is set, and by the idle wait's looks at the connections.
    mutable std::mutex late_push_mutex_;
    // Armed while the late push is set to come.
    std::atomic<bool> late_push_armed_{false};
    // Set by a late push that found a call inside, until that call has set it again.
    std::atomic<bool> late_push_missed_{false};
    std::atomic<uint64_t> late_push_runs_{0};
    std::atomic<uint64_t> late_pushes_that_found_a_call_{0};
    // The late push's host timer and thread; last, so that it ends before what it pushes goes.
    pc::HostTimerThread late_push_timer_;
};

}  // namespace netkern
