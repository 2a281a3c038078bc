#pragma once
// The resident driver: its resident memory, its sessions, and the services its interrupt
// handler is a thin adapter over. Tests call the services or the handler.

#include <poll.h>

#include <atomic>
#include <span>
#include <vector>

#include "driverapi/registers.h"
#include "netkern/datagram_stack.h"
#include "netkern/resident_driver.h"
#include "netkern/resident_memory.h"
#include "netkern/sessions.h"
#include "netkern/tcp_stack.h"

namespace netkern {

using driverapi::Registers;

class ResidentDriver {
  public:
    explicit ResidentDriver(const Settings& settings);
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
    bool input_awaits_status() const { return tcp_.input_awaits_status(); }

  private:
    void dispatch(Registers& regs);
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
};

}  // namespace netkern
