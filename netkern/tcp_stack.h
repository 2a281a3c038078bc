#pragma once
// TCP over host sockets: passive opens sharing one host listening socket per local port,
// active opens, receives and sends bounded by their wait limits, and closes that drain the
// client's leftover bytes in the background so the answer is never cut off.

#include <poll.h>

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "netkern/host_socket.h"
#include "netkern/resident_driver.h"
#include "netkern/sessions.h"

namespace netkern {

// What a connection's sends hold back before they go to the host in one call: a loopback
// segment's worth.
constexpr size_t HELD_BACK_ROOM = 64 * 1024;
// How long a closed connection keeps draining what the client still sends.
constexpr std::chrono::seconds DRAIN_LIMIT{10};
// How long the driver's unload waits, in all, for closed connections to finish their answers.
constexpr std::chrono::seconds UNLOAD_DRAIN_LIMIT{2};
// Closed connections drained at once; beyond this the oldest is released early.
constexpr size_t MAX_DRAINING = 256;
// Connections a host listening socket holds before they are accepted.
constexpr int LISTEN_BACKLOG = 64;

// A host listening socket the driver could not open: where, and the host's errno.
struct ListenFailure {
    IpAddress address;
    uint16_t port = 0;
    int error_number = 0;
};

// The failure as a user reads it: the host address and port, the host's reason and what to do
// ("NETKERN: cannot listen on 127.0.0.1 port 8080: Address already in use (...)").
std::string listen_failure_text(const ListenFailure& failure);

class TcpStack {
  public:
    TcpStack(const Settings& settings, HandleSpace& handles, ResidentMemory& memory);
    ~TcpStack();
    TcpStack(const TcpStack&) = delete;
    TcpStack& operator=(const TcpStack&) = delete;

    bool owns(uint16_t handle) const { return sessions_.contains(handle); }

    OpenResult open(uint16_t local_port, IpAddress remote, uint16_t remote_port,
                    WaitLimit connect_limit);
    OpenResult listen(uint16_t local_port);
    ErrorCode close(uint16_t handle);
    TransferResult receive(uint16_t handle, std::span<std::byte> room, WaitLimit wait,
                           ReceiveMode mode);
    ErrorCode send(uint16_t handle, std::span<const std::byte> data, WaitLimit wait);
    TcpStatusResult status(uint16_t handle);

    // Background work, all of it (the driver's poll): accepts for waiting listeners, draining.
    void service();
    // The background work of every other call: only what the last idle wait saw ready, or all of
    // it where no idle wait has said (a program that never waits idle, a socket new since).
    void service_on_call();
    void collect_idle_fds(std::vector<pollfd>& fds) const;
    // What the idle wait's poll said of the descriptors collect_idle_fds gave it.
    void report_idle_fds(std::span<const pollfd> fds);
    // True while a connection's input that the idle wait saw has not been shown by a status call.
    bool input_awaits_status() const;
    // A send leaves its bytes to be joined with the next send's into larger segments; they go
    // out at the latest here, which the driver runs before every call that is not a send on the
    // same handle and before the program's flow sleeps (0: for every handle).
    void push_held_back(uint16_t except = 0);
    // The same for every handle, as far as the host takes the bytes without a wait; the rest
    // stays held back.
    void push_held_back_without_wait();
    bool holds_back() const { return any_held_back_; }
    // At unload: closed connections still draining get up to the limit, in all, to finish
    // (the client ends, or everything sent is acknowledged) while what the client still sends
    // is read out; then they are released. Releasing with unread bytes would reset them and
    // throw away the answer still queued.
    void finish_draining(SteadyClock::duration limit);

    // The host port a local port listens on, once a passive open has made its socket.
    std::optional<uint16_t> host_listen_port(uint16_t local_port) const;
    // The last passive open that could not get its host socket, if one failed.
    const std::optional<ListenFailure>& listen_failure() const { return listen_failure_; }
    size_t draining() const { return draining_.size(); }

  private:
    enum class Phase {
        Listening,   // waits in its listener's queue
        Connecting,  // active open in progress
        Connected,   // a host connection is attached
        Aborted,     // failed or given up; reads as ended
    };

    struct Session {
        SessionId id;
        Phase phase = Phase::Listening;
        uint16_t local_port = 0;
        Socket socket;
        IpAddress peer_address;
        uint16_t peer_port = 0;
        std::optional<SteadyClock::time_point> connect_deadline;
        // The program has been told what the socket holds: no need to wake for it.
        bool input_seen = false;
        // Sent bytes held back in the driver, to leave with the next sends' in one host call.
        std::vector<std::byte> held_back;
        // The wait limit of the send that held the last of them: the push waits as long.
        WaitLimit held_wait{0};
        // The host's no-delay option, switched on by the first push.
        bool no_delay = false;
        // Nothing sent yet: nothing can wait for an acknowledgement.
        bool sent_any = false;
        // The idle wait saw input the program has not been told of by a status call yet.
        bool input_reported = false;
        // Input the status call read from the host to count it, not yet received by the
        // program: the bytes from read_ahead_at on come before anything still in the socket.
        std::vector<std::byte> read_ahead;
        size_t read_ahead_at = 0;
    };

    // What the last idle wait said of a socket: a look at it is worth its cost unless NotReady.
    enum class Readiness {
        Unknown,   // not watched by an idle wait since the driver last looked, or never
        Ready,     // the wait saw it ready: look
        NotReady,  // the wait saw nothing; the next wait will watch it again
    };

    struct Listener {
        Socket socket;
        uint16_t host_port = 0;
        std::deque<uint16_t> waiting;  // listening handles, oldest first
        Readiness readiness = Readiness::Unknown;
    };

    struct Draining {
        Socket socket;
        SteadyClock::time_point release_at;
    };

    struct Observed {
        TcpState state;
        size_t bytes_waiting;
    };

    Observed observe(Session& session);
    // What the host holds for a connection beyond what the driver read ahead of the program.
    size_t waiting_in_host(const Session& session) const;
    // Moves read-ahead input into room; the bytes moved.
    size_t take_read_ahead(Session& session, std::span<std::byte> room);
    void attach(Session& session, Socket socket, const sockaddr_in& peer);
    void abort(Session& session);
    // Hands what is held back to the host, waiting up to the deadline for room (on a timeout
    // or an error the connection is aborted); without a deadline, as far as the host takes it
    // without a wait, the rest staying held back. more: the host may hold a part segment back
    // for what follows.
    ErrorCode hand_over(Session& session, std::optional<SteadyClock::time_point> deadline,
                        bool more);
    void switch_on_no_delay(Session& session);
    void push(Session& session);
    void accept_waiting(Listener& listener);
    void drain();

    const Settings& settings_;
    HandleSpace& handles_;
    ResidentMemory& memory_;
    std::map<uint16_t, Session> sessions_;
    std::map<uint16_t, Listener> listeners_;  // by local port, kept for the driver's life
    std::optional<ListenFailure> listen_failure_;
    std::deque<Draining> draining_;
    Readiness draining_readiness_ = Readiness::Unknown;  // of all the draining sockets together
    // The last idle wait left the draining sockets out (a connection was awaited).
    mutable bool drained_after_the_wait_ = false;
    // The wait that left them out ended for a new connection: they are read to their end after
    // the next close has sent its answer on its way, not ahead of the new connection's answer.
    bool drain_at_next_close_ = false;
    bool any_held_back_ = false;
    std::array<std::byte, driverapi::MAX_TRANSFER> read_room_;  // a status call's read
};

}  // namespace netkern
