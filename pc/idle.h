#pragma once
// The idle wait: where a spinning DOS program gives the host core back. It blocks in the host's
// poll on standard input, the wake-up pipe (signals, wake_idle) and every registered source's
// descriptors, and returns on the first event or at the next tick at the latest, which it raises
// itself while the timer thread stands aside. Under the
// manual clock it returns at once. Before it blocks it checks for a break (see check_break) and
// draws what changed on the screen; it checks for a break again when it returns.

#include <poll.h>

#include <chrono>
#include <functional>
#include <span>
#include <vector>

namespace pc {

using IdleFdCollector = std::function<void(std::vector<pollfd>&)>;
// Told after the wait what the host's poll said of the entries its collector appended (no event
// on any when the wait ran out); not told when the wait failed.
using IdleFdReporter = std::function<void(std::span<const pollfd>)>;

// Runs on the main flow before it gives the host's core back (an idle wait, a BIOS wait that
// sleeps): what a source holds back for its next call goes out now.
using BeforeSleep = std::function<void()>;
// True when the source knows of something waiting that the program has not been told of yet (a
// connection's input the last wait saw): the wait then has nothing to wait for.
using SomethingWaiting = std::function<bool()>;

// A registration of host descriptors to wake on (the resident driver's sockets). The collector
// runs on the main flow before each idle wait and appends what it wants to wait on; the reporter,
// if any, runs on the main flow when the wait has ended.
class IdleSource {
  public:
    explicit IdleSource(IdleFdCollector collector, IdleFdReporter reporter = {},
                        BeforeSleep before_sleep = {}, SomethingWaiting something_waiting = {});
    ~IdleSource();
    IdleSource(const IdleSource&) = delete;
    IdleSource& operator=(const IdleSource&) = delete;

  private:
    int id_;
};

// True when the wait watched standard input: a key that had come when it ended has been read
// into the key buffer. A wait where a source has something waiting already returns at once
// without a look at the host (a program's next steps will take it), and counts as one that
// watched; every few such waits in a row one looks all the same, without blocking, so a key is
// never held back for long.
bool idle_wait();
// Ends an idle wait early; safe from any thread and from a signal handler.
void wake_idle();
// Every source's BeforeSleep, on the main flow.
void before_host_sleep();

// Blocks until the host descriptor shows one of the events or the deadline passes; true when it
// is ready. A break, requested before or during the wait, ends the wait at once and the program
// with it (check_break): no wait inside a service of the PC outlasts a signal.
bool wait_for_descriptor(int descriptor, short events,
                         std::chrono::steady_clock::time_point deadline);

}  // namespace pc
