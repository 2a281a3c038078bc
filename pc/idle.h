#pragma once
// The idle wait: where a spinning DOS program gives the host core back. It blocks in the host's
// poll on standard input, the wake-up pipe (timer ticks, signals) and every registered source's
// descriptors, and returns on the first event or at the next tick at the latest. Under the
// manual clock it returns at once. Before it blocks it checks for a break (see check_break) and
// draws what changed on the screen; it checks for a break again when it returns.

#include <poll.h>

#include <chrono>
#include <functional>
#include <vector>

namespace pc {

using IdleFdCollector = std::function<void(std::vector<pollfd>&)>;

// A registration of host descriptors to wake on (the resident driver's sockets). The collector
// runs on the main flow before each idle wait and appends what it wants to wait on.
class IdleSource {
  public:
    explicit IdleSource(IdleFdCollector collector);
    ~IdleSource();
    IdleSource(const IdleSource&) = delete;
    IdleSource& operator=(const IdleSource&) = delete;

  private:
    int id_;
};

// True when the wait watched standard input: a key that had come when it ended has been read
// into the key buffer.
bool idle_wait();
// Ends an idle wait early; safe from any thread and from a signal handler.
void wake_idle();

// Blocks until the host descriptor shows one of the events or the deadline passes; true when it
// is ready. A break, requested before or during the wait, ends the wait at once and the program
// with it (check_break): no wait inside a service of the PC outlasts a signal.
bool wait_for_descriptor(int descriptor, short events,
                         std::chrono::steady_clock::time_point deadline);

}  // namespace pc
