#pragma once
// UDP and raw IP (protocol 1) over host sockets: one host socket per session, received
// datagrams queued per session so the status call can say what waits.

#include <poll.h>

#include <deque>
#include <map>
#include <span>
#include <vector>

#include "netkern/host_socket.h"
#include "netkern/icmp.h"
#include "netkern/resident_driver.h"
#include "netkern/sessions.h"

namespace netkern {

enum class DatagramKind {
    Udp,    // AH 0x20..0x24
    RawIp,  // AH 0x30..0x34
};

// Datagrams a session holds. Newer ones wait in the host socket until there is room, so a flood
// of datagrams a program does not want delays the one it waits for but never pushes it out.
constexpr size_t MAX_QUEUED_DATAGRAMS = 32;

class DatagramStack {
  public:
    DatagramStack(const Settings& settings, HandleSpace& handles, ResidentMemory& memory);
    ~DatagramStack();
    DatagramStack(const DatagramStack&) = delete;
    DatagramStack& operator=(const DatagramStack&) = delete;

    bool owns(uint16_t handle, DatagramKind kind) const;

    OpenResult open_udp(uint16_t local_port, IpAddress remote, uint16_t remote_port);
    OpenResult open_ip(uint16_t protocol, IpAddress remote);
    ErrorCode close(uint16_t handle, DatagramKind kind);
    TransferResult receive(uint16_t handle, DatagramKind kind, std::span<std::byte> room,
                           WaitLimit wait);
    TransferResult send(uint16_t handle, DatagramKind kind, std::span<const std::byte> data);
    DatagramStatusResult status(uint16_t handle, DatagramKind kind);

    void collect_idle_fds(std::vector<pollfd>& fds) const;

  private:
    enum class HostSocket {
        Udp,
        RawIcmp,           // sees every ICMP packet of the host, IP header first
        UnprivilegedIcmp,  // sees its own echo replies; errors through the error queue
    };

    struct Datagram {
        std::vector<std::byte> bytes;
        IpAddress source;
        uint16_t source_port = 0;
    };

    struct Session {
        SessionId id;
        DatagramKind kind = DatagramKind::Udp;
        HostSocket host = HostSocket::Udp;
        Socket socket;
        IpAddress remote;
        uint16_t remote_host_port = 0;
        std::deque<Datagram> queue;
        SentEchoes sent;
        bool input_seen = false;
    };

    Session* find(uint16_t handle, DatagramKind kind);
    void take_arrivals(Session& session);
    void take_errors(Session& session);
    void enqueue(Session& session, Datagram datagram);
    static bool queue_full(const Session& session);
    std::optional<Socket> open_icmp_socket(HostSocket& kind) const;

    const Settings& settings_;
    HandleSpace& handles_;
    ResidentMemory& memory_;
    std::map<uint16_t, Session> sessions_;
    std::vector<std::byte> scratch_;
};

}  // namespace netkern
