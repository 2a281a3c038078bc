/*
 * Carries a program's UDP and ICMP traffic over non-blocking reads of host sockets. An open call
 * prepares its socket first and only then takes a handle from the space it shares with the rest of
 * the driver; later calls look the session up by handle and kind together. Nothing reads in the
 * background: receive and status pull arrivals from the socket into the session's queue, receive
 * takes the front one off and status only looks at it. ICMP traffic is brought to one form
 * whichever host socket carries it, with errors rebuilt as messages. Both calls also keep the flag
 * that decides whether the idle wait watches the socket.
 */
#include "netkern/datagram_stack.h"

#include <linux/errqueue.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace netkern {

namespace {

// One more than the 65535 bytes an IPv4 packet can have, header included, so a read into the
// scratch buffer never cuts a packet.
constexpr size_t LARGEST_DATAGRAM = 65536;

}  // namespace

// The settings, handle space and resident memory are held by reference and must outlive this
// object. One scratch buffer serves all sessions, so what is read into it has to be copied out
// before the next read.
DatagramStack::DatagramStack(const Settings& settings, HandleSpace& handles, ResidentMemory& memory)
    : settings_(settings), handles_(handles), memory_(memory), scratch_(LARGEST_DATAGRAM) {}

// The handle space lives on outside this object, so handles still open are given back here.
DatagramStack::~DatagramStack() {
    for (auto& [handle, session] : sessions_) {
        handles_.release(session.id);
    }
}

// A handle of the other kind counts as not found: a raw IP call on a UDP handle gets the same
// BadHandle as one on a closed handle.
DatagramStack::Session* DatagramStack::find(uint16_t handle, DatagramKind kind) {
    auto found = sessions_.find(handle);
    return found != sessions_.end() && found->second.kind == kind ? &found->second : nullptr;
}

bool DatagramStack::owns(uint16_t handle, DatagramKind kind) const {
    auto found = sessions_.find(handle);
    return found != sessions_.end() && found->second.kind == kind;
}

OpenResult DatagramStack::open_udp(uint16_t local_port, IpAddress remote, uint16_t remote_port) {
    // 0.0.0.0 names no host on the network, but the host would deliver the datagrams to itself:
    // a program told that there is no name server would ask whatever listens on this machine.
    if (remote.is_zero()) {
        return {ErrorCode::NotAttached};
    }
    Socket socket;
    try {
        socket = open_socket(SOCK_DGRAM, 0);
    } catch (const std::system_error&) {
        return {ErrorCode::NotAttached};
    }
    // With local port 0 the host picks a free port, which is why the result carries the bound port
    // and not the argument.
    sockaddr_in local = socket_address(IpAddress(), local_port);
    uint16_t host_port = settings_.remote_port_for(remote_port);
    sockaddr_in peer = socket_address(remote, host_port);
    // Connecting makes the host deliver only datagrams from this peer. take_arrivals relies on
    // that when it names the session's remote as the source without checking, and send when it
    // passes no address.
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(socket.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        return {ErrorCode::NotAttached};
    }
    Session* session = new_session(handles_, sessions_);
    if (!session) {
        return {ErrorCode::NoHandles};
    }
    session->kind = DatagramKind::Udp;
    session->host = HostSocket::Udp;
    session->socket = std::move(socket);
    session->remote = remote;
    // This is the port the program asked for, not the mapped host_port: it is reported as the
    // source port of arrivals, so the program sees the answer come from where it sent.
    session->remote_host_port = remote_port;
    return {ErrorCode::NoError, session->id.handle, bound_port(session->socket)};
}

// Tries the raw socket first, then the unprivileged one, unless the setting rules one out; a
// failed attempt just falls through to the next. kind is written before each attempt, so it means
// something only when a socket is returned.
std::optional<Socket> DatagramStack::open_icmp_socket(HostSocket& kind) const {
    if (settings_.icmp != IcmpSocketChoice::Unprivileged) {
        try {
            kind = HostSocket::RawIcmp;
            return open_socket(SOCK_RAW, IPPROTO_ICMP);
        } catch (const std::system_error&) {
        }
    }
    if (settings_.icmp != IcmpSocketChoice::Raw) {
        try {
            kind = HostSocket::UnprivilegedIcmp;
            Socket socket = open_socket(SOCK_DGRAM, IPPROTO_ICMP);
            // Errors about our echoes come through the error queue, not as packets.
            int on = 1;
            ::setsockopt(socket.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
            return socket;
        } catch (const std::system_error&) {
        }
    }
    return std::nullopt;
}

OpenResult DatagramStack::open_ip(uint16_t protocol, IpAddress remote) {
    if (protocol != icmp::IP_PROTOCOL) {
        return {ErrorCode::BadCall};
    }
    HostSocket kind = HostSocket::RawIcmp;
    auto socket = open_icmp_socket(kind);
    if (!socket) {
        return {ErrorCode::NotAttached};
    }
    Session* session = new_session(handles_, sessions_);
    if (!session) {
        return {ErrorCode::NoHandles};
    }
    session->kind = DatagramKind::RawIp;
    session->host = kind;
    session->socket = std::move(*socket);
    session->remote = remote;
    return {ErrorCode::NoError, session->id.handle, 0};
}

// The id is part of the session, so it is released before the erase destroys it. Datagrams still
// queued are lost.
ErrorCode DatagramStack::close(uint16_t handle, DatagramKind kind) {
    Session* session = find(handle, kind);
    if (!session) {
        return ErrorCode::BadHandle;
    }
    handles_.release(session->id);
    sessions_.erase(handle);
    return ErrorCode::NoError;
}

void DatagramStack::enqueue(Session& session, Datagram datagram) {
    // An empty datagram is dropped: status AX 0 says nothing waits, so it would stand in front
    // of every later datagram unseen, and keep the socket out of the idle wait.
    if (datagram.bytes.empty()) {
        return;
    }
    session.queue.push_back(std::move(datagram));
}

bool DatagramStack::queue_full(const Session& session) {
    return session.queue.size() >= MAX_QUEUED_DATAGRAMS;
}

// Reads without waiting until the socket is empty or the queue holds MAX_QUEUED_DATAGRAMS. Packets
// that are not for the session are dropped and take no place in the queue. Errors and packets
// share the one limit, so with 32 queued neither is read.
void DatagramStack::take_arrivals(Session& session) {
    if (session.host == HostSocket::UnprivilegedIcmp) {
        take_errors(session);
    }
    while (!queue_full(session)) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t got = ::recvfrom(session.socket.get(), scratch_.data(), scratch_.size(),
                                 MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got < 0) {
            if (errno == EINTR || errno == ECONNREFUSED) {
                continue;  // a refusal reported for an earlier send; later datagrams may come
            }
            // Usually EAGAIN, meaning the socket is empty. Other errors end the pass the same way
            // and are not passed on to the program.
            return;
        }
        auto packet = std::span(scratch_).first(static_cast<size_t>(got));
        switch (session.host) {
            case HostSocket::Udp:
                enqueue(session,
                        {{packet.begin(), packet.end()}, session.remote, session.remote_host_port});
                break;
            case HostSocket::RawIcmp:
                // The source is the packet's real sender, which for an ICMP error can be a router
                // on the way and not the session's remote.
                if (auto message = session_message_from_raw(packet, session.remote, session.sent)) {
                    enqueue(session, {std::move(*message), address_of(from), 0});
                }
                break;
            case HostSocket::UnprivilegedIcmp:
                // The size is tested before the type byte is read. Linux puts an identifier of its
                // own into echoes sent through such a socket, so the program's identifier is put
                // back before the reply is queued.
                if (address_of(from) == session.remote && packet.size() >= icmp::HEADER_SIZE &&
                    std::to_integer<uint8_t>(packet[0]) == icmp::ECHO_REPLY) {
                    std::vector<std::byte> message(packet.begin(), packet.end());
                    restore_echo_identifier(message, session.sent);
                    enqueue(session, {std::move(message), session.remote, 0});
                }
                break;
        }
    }
}

// For each error the host hands back the packet that caused it as data, its destination as the
// name, and the error itself as a control message. The message header is set up anew on each pass
// because recvmsg overwrites its lengths.
void DatagramStack::take_errors(Session& session) {
    while (!queue_full(session)) {
        sockaddr_in destination{};
        iovec data{scratch_.data(), scratch_.size()};
        alignas(cmsghdr) char control[512];
        msghdr message{};
        message.msg_name = &destination;
        message.msg_namelen = sizeof destination;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(session.socket.get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (got < 0) {
            return;
        }
        for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry;
             entry = CMSG_NXTHDR(&message, entry)) {
            if (entry->cmsg_level != IPPROTO_IP || entry->cmsg_type != IP_RECVERR) {
                continue;
            }
            sock_extended_err error;
            std::memcpy(&error, CMSG_DATA(entry), sizeof error);
            if (error.ee_origin != SO_EE_ORIGIN_ICMP || address_of(destination) != session.remote) {
                continue;
            }
            sockaddr_in offender;
            // The offender's address lies directly behind the error in the control message, so it
            // has to be reached through the control buffer and not through the local copy.
            std::memcpy(&offender,
                        SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(entry))),
                        sizeof offender);
            std::vector<std::byte> original(scratch_.begin(), scratch_.begin() + got);
            restore_echo_identifier(original, session.sent);
            enqueue(session, {rebuild_error_message(error.ee_type, error.ee_code, error.ee_info,
                                                    settings_.address, session.remote, original),
                              address_of(offender), 0});
        }
    }
}

TransferResult DatagramStack::receive(uint16_t handle, DatagramKind kind, std::span<std::byte> room,
                                      WaitLimit wait) {
    Session* session = find(handle, kind);
    if (!session) {
        return {ErrorCode::BadHandle};
    }
    take_arrivals(*session);
    // With a wait of 0 the loop below is not entered: the look just taken is the only one, and an
    // empty queue gives Timeout at once.
    auto deadline = SteadyClock::now() + wait;
    // A socket can read as ready with nothing for the session (other hosts' ICMP on a raw
    // socket, an error still pending): the limit ends the wait all the same.
    while (session->queue.empty() && SteadyClock::now() < deadline &&
           wait_ready(session->socket.get(), POLLIN, deadline)) {
        take_arrivals(*session);
    }
    if (session->queue.empty()) {
        return {ErrorCode::Timeout};
    }
    // The datagram leaves the queue whole, whatever the room. If 100 bytes wait and the room is
    // 60, the call stores 60, returns BufferOverflow with count 60, and the other 40 are gone.
    Datagram datagram = std::move(session->queue.front());
    session->queue.pop_front();
    session->input_seen = !session->queue.empty();
    size_t count = std::min({datagram.bytes.size(), room.size(), driverapi::MAX_TRANSFER});
    std::copy_n(datagram.bytes.begin(), count, room.begin());
    // A datagram longer than the room is cut to it, and the call says so.
    return {count < datagram.bytes.size() ? ErrorCode::BufferOverflow : ErrorCode::NoError,
            static_cast<uint16_t>(count)};
}

TransferResult DatagramStack::send(uint16_t handle, DatagramKind kind,
                                   std::span<const std::byte> data) {
    Session* session = find(handle, kind);
    if (!session) {
        return {ErrorCode::BadHandle};
    }
    if (data.size() > driverapi::MAX_TRANSFER) {
        return {ErrorCode::BufferOverflow};
    }
    ssize_t sent = -1;
    if (session->host == HostSocket::Udp) {
        // For example, a refusal of the previous datagram fails the first attempt without sending
        // anything, and the second attempt sends this one. After two failures the call gives up.
        for (int attempt = 0; attempt < 2 && sent < 0; ++attempt) {
            sent = ::send(session->socket.get(), data.data(), data.size(), MSG_NOSIGNAL);
            // A refusal pending from an earlier datagram is reported once; this one may pass.
            if (sent < 0 && errno != ECONNREFUSED && errno != EINTR) {
                break;
            }
        }
    } else {
        // Echo requests are remembered so that arrivals can be matched to them and their
        // identifiers restored. This comes before the send, so the record is there by the time an
        // answer can arrive.
        if (auto key = echo_key(data);
            key && std::to_integer<uint8_t>(data[0]) == icmp::ECHO_REQUEST) {
            session->sent.remember(*key);
        }
        // ICMP sockets are not connected, so the address goes with each send. ICMP has no ports,
        // hence 0.
        sockaddr_in peer = socket_address(session->remote, 0);
        sent = ::sendto(session->socket.get(), data.data(), data.size(), MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    if (sent < 0) {
        return {ErrorCode::BadSession};
    }
    return {ErrorCode::NoError, static_cast<uint16_t>(sent)};
}

DatagramStatusResult DatagramStack::status(uint16_t handle, DatagramKind kind) {
    Session* session = find(handle, kind);
    if (!session) {
        return DatagramStatusResult::failure(ErrorCode::BadHandle);
    }
    take_arrivals(*session);
    DatagramStatusResult result;
    // With nothing queued the block keeps this default: the session's remote and source port 0.
    DatagramStatusBlock block{IpAddress(), session->remote, 0};
    if (!session->queue.empty()) {
        const Datagram& next = session->queue.front();
        result.next_size = clamp_word(next.bytes.size());
        block.source_address = next.source;
        block.source_port = next.source_port;
    }
    result.queued = clamp_word(session->queue.size());
    // Set here and in receive to whether datagrams remain queued.
    session->input_seen = !session->queue.empty();
    result.block = memory_.write_status_block(session->id.slot, block);
    return result;
}

// A session whose queue still holds something is left out: further arrivals on its socket would
// otherwise keep ending the idle wait while the program leaves the queue alone. Once receive
// empties the queue, the socket is watched again.
void DatagramStack::collect_idle_fds(std::vector<pollfd>& fds) const {
    for (const auto& [handle, session] : sessions_) {
        if (!session.input_seen) {
            fds.push_back({session.socket.get(), POLLIN, 0});
        }
    }
}

}  // namespace netkern
