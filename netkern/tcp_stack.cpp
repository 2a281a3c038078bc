#include "netkern/tcp_stack.h"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>

namespace netkern {

namespace {

void set_no_delay(const Socket& socket) {
    int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool would_block(int error_number) {
    return error_number == EAGAIN || error_number == EWOULDBLOCK;
}

SteadyClock::time_point deadline_after(WaitLimit wait) {
    return SteadyClock::now() + wait;
}

// Where the host's privileged ports end (net.ipv4.ip_unprivileged_port_start).
int first_unprivileged_port() {
    std::ifstream setting("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int port = 1024;
    if (!(setting >> port)) {
        port = 1024;
    }
    return port;
}

}  // namespace

std::string listen_failure_text(const ListenFailure& failure) {
    std::string text = "NETKERN: cannot listen on " + driverapi::to_string(failure.address) +
                       " port " + std::to_string(failure.port) + ": " +
                       host_error_text(failure.error_number);
    switch (failure.error_number) {
        case EADDRINUSE:
            text +=
                " (another program listens there: stop it, or map the port to a free one with "
                "NETKERN_LISTEN_PORTS)";
            break;
        case EACCES:
            text += " (a host port below " + std::to_string(first_unprivileged_port()) +
                    " needs the privilege to open it: map it to a higher one with "
                    "NETKERN_LISTEN_PORTS, or see docs/service.md)";
            break;
        case EADDRNOTAVAIL:
            text += " (the address is not one of this host's: see NETKERN_LISTEN)";
            break;
        default:
            break;
    }
    return text;
}

TcpStack::TcpStack(const Settings& settings, HandleSpace& handles, ResidentMemory& memory)
    : settings_(settings), handles_(handles), memory_(memory) {}

TcpStack::~TcpStack() {
    for (auto& [handle, session] : sessions_) {
        handles_.release(session.id);
    }
}

OpenResult TcpStack::listen(uint16_t local_port) {
    auto listener = listeners_.find(local_port);
    if (listener == listeners_.end()) {
        const uint16_t host_port = settings_.listen_port_for(local_port);
        Listener fresh;
        try {
            fresh.socket = open_socket(SOCK_STREAM, 0);
        } catch (const std::system_error& error) {
            listen_failure_ =
                ListenFailure{settings_.listen_address, host_port, error.code().value()};
            return {ErrorCode::NotAttached};
        }
        int on = 1;
        ::setsockopt(fresh.socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = socket_address(settings_.listen_address, host_port);
        if (::bind(fresh.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
                0 ||
            ::listen(fresh.socket.get(), LISTEN_BACKLOG) != 0) {
            listen_failure_ = ListenFailure{settings_.listen_address, host_port, errno};
            return {ErrorCode::NotAttached};
        }
        fresh.host_port = bound_port(fresh.socket);
        listener = listeners_.emplace(local_port, std::move(fresh)).first;
    }
    Session* session = new_session(handles_, sessions_);
    if (!session) {
        return {ErrorCode::NoHandles};
    }
    session->phase = Phase::Listening;
    session->local_port = local_port != 0 ? local_port : listener->second.host_port;
    listener->second.waiting.push_back(session->id.handle);
    if (listener->second.readiness != Readiness::NotReady) {
        accept_waiting(listener->second);
    }
    return {ErrorCode::NoError, session->id.handle, session->local_port};
}

OpenResult TcpStack::open(uint16_t local_port, IpAddress remote, uint16_t remote_port,
                          WaitLimit connect_limit) {
    Socket socket;
    try {
        socket = open_socket(SOCK_STREAM, 0);
    } catch (const std::system_error&) {
        return {ErrorCode::NotAttached};
    }
    set_no_delay(socket);
    if (local_port != 0) {
        int on = 1;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local = socket_address(IpAddress(), local_port);
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return {ErrorCode::NotAttached};
        }
    }
    Session* fresh = new_session(handles_, sessions_);
    if (!fresh) {
        return {ErrorCode::NoHandles};
    }
    Session& session = *fresh;
    session.peer_address = remote;
    session.peer_port = remote_port;
    // 0.0.0.0 names no host on the network, but the host would connect it to itself: a program
    // whose name lookup failed would hand its request to whatever listens on this machine.
    int connected = -1;
    int error_number = EHOSTUNREACH;
    if (!remote.is_zero()) {
        sockaddr_in peer = socket_address(remote, settings_.remote_port_for(remote_port));
        connected = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        error_number = errno;
    }
    session.socket = std::move(socket);
    session.no_delay = true;
    session.local_port = bound_port(session.socket);
    if (connected == 0) {
        session.phase = Phase::Connected;
    } else if (error_number == EINPROGRESS) {
        // The connection completes in the background, as the SYN of a real stack would.
        session.phase = Phase::Connecting;
        if (connect_limit.count() > 0) {
            session.connect_deadline = deadline_after(connect_limit);
        }
    } else {
        // A refusal the host knows at once still opens: the session reads as ended.
        abort(session);
    }
    return {ErrorCode::NoError, session.id.handle, session.local_port};
}

ErrorCode TcpStack::close(uint16_t handle) {
    auto found = sessions_.find(handle);
    if (found == sessions_.end()) {
        return ErrorCode::BadHandle;
    }
    Session& session = found->second;
    if (session.phase == Phase::Listening) {
        for (auto& [port, listener] : listeners_) {
            std::erase(listener.waiting, handle);
        }
    } else if (session.phase == Phase::Connected) {
        // Send our FIN after what is queued, then keep reading what the client still sends:
        // closing with unread bytes would reset the connection and cut the answer off. The FIN
        // pushes what is held back with it, in the same segment where it fits.
        if (!session.held_back.empty() &&
            hand_over(session, deadline_after(session.held_wait), true) != ErrorCode::NoError) {
            handles_.release(session.id);
            sessions_.erase(found);
            return ErrorCode::NoError;
        }
        ::shutdown(session.socket.get(), SHUT_WR);
        if (drain_at_next_close_) {
            drain_at_next_close_ = false;
            drain();
        }
        if (draining_.size() == MAX_DRAINING) {
            draining_.pop_front();
        }
        draining_.push_back({std::move(session.socket), SteadyClock::now() + DRAIN_LIMIT});
        // Nothing worth a read yet: the client reads the answer before it ends. The next idle
        // wait watches the socket, and the poll drains whatever the waits say.
        draining_readiness_ = Readiness::NotReady;
    }
    handles_.release(session.id);
    sessions_.erase(found);
    return ErrorCode::NoError;
}

void TcpStack::attach(Session& session, Socket socket, const sockaddr_in& peer) {
    session.socket = std::move(socket);
    session.phase = Phase::Connected;
    session.peer_address = address_of(peer);
    session.peer_port = port_of(peer);
    session.input_seen = false;
    session.input_reported = false;
    session.sent_any = false;
    session.held_back.clear();
    session.no_delay = false;
    session.read_ahead.clear();
    session.read_ahead_at = 0;
    // No delay is switched on by the first push, and every send is held back until one.
}

void TcpStack::abort(Session& session) {
    session.socket.abort();
    session.phase = Phase::Aborted;
    session.held_back.clear();
    session.connect_deadline.reset();
}

// Accepted only while the socket reads ready: an accept that finds nobody costs the host several
// times what the look does.
void TcpStack::accept_waiting(Listener& listener) {
    while (!listener.waiting.empty()) {
        // A connection the idle wait saw is taken without a look of its own; one more waiting
        // shows in the next wait, which then ends at once.
        const bool seen_ready = listener.readiness == Readiness::Ready;
        if (seen_ready) {
            listener.readiness = Readiness::NotReady;
        } else if (pollfd entry{listener.socket.get(), POLLIN, 0}; ::poll(&entry, 1, 0) <= 0) {
            return;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = ::accept4(listener.socket.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        Session& session = sessions_.at(listener.waiting.front());
        listener.waiting.pop_front();
        attach(session, Socket(fd), peer);
        if (seen_ready) {
            return;
        }
    }
}

void TcpStack::drain() {
    std::array<std::byte, 4096> scratch;
    auto now = SteadyClock::now();
    std::erase_if(draining_, [&](Draining& entry) {
        // A bounded number of reads per call, so a client that floods cannot hold the caller.
        for (int reads = 0; reads < 16; ++reads) {
            ssize_t got = ::recv(entry.socket.get(), scratch.data(), scratch.size(), MSG_DONTWAIT);
            if (got > 0) {
                continue;
            }
            if (got < 0 && (would_block(errno) || errno == EINTR)) {
                break;
            }
            return true;  // the client has ended (or reset): nothing left to protect
        }
        return now >= entry.release_at;
    });
}

void TcpStack::service() {
    drain_at_next_close_ = false;
    for (auto& [port, listener] : listeners_) {
        if (!listener.waiting.empty()) {
            accept_waiting(listener);
        }
    }
    if (!draining_.empty()) {
        drain();
    }
}

void TcpStack::service_on_call() {
    for (auto& [port, listener] : listeners_) {
        if (!listener.waiting.empty() && listener.readiness != Readiness::NotReady) {
            accept_waiting(listener);
        }
    }
    if (!draining_.empty() && draining_readiness_ != Readiness::NotReady) {
        if (draining_readiness_ == Readiness::Ready) {
            draining_readiness_ = Readiness::NotReady;
        }
        drain();
    }
}

void TcpStack::collect_idle_fds(std::vector<pollfd>& fds) const {
    for (const auto& [port, listener] : listeners_) {
        if (!listener.waiting.empty()) {
            fds.push_back({listener.socket.get(), POLLIN, 0});
        }
    }
    for (const auto& [handle, session] : sessions_) {
        if (session.phase == Phase::Connecting) {
            fds.push_back({session.socket.get(), POLLOUT, 0});
        } else if (session.phase == Phase::Connected && !session.input_seen) {
            fds.push_back({session.socket.get(), POLLIN | POLLRDHUP, 0});
        }
    }
    // While a connection is awaited, the client's end after an answer is no reason to wake: the
    // client ends before it connects again, so the wake for its next connection, or the wait's
    // end at the tick, drains what has ended by then.
    drained_after_the_wait_ =
        std::any_of(listeners_.begin(), listeners_.end(),
                    [](const auto& entry) { return !entry.second.waiting.empty(); });
    if (drained_after_the_wait_) {
        return;
    }
    for (const Draining& entry : draining_) {
        fds.push_back({entry.socket.get(), POLLIN, 0});
    }
}

void TcpStack::report_idle_fds(std::span<const pollfd> fds) {
    const auto revents_of = [&](int fd) -> std::optional<short> {
        for (const pollfd& entry : fds) {
            if (entry.fd == fd) {
                return entry.revents;
            }
        }
        return std::nullopt;
    };
    for (auto& [handle, session] : sessions_) {
        if (session.phase == Phase::Connected && !session.input_seen) {
            const auto revents = revents_of(session.socket.get());
            session.input_reported = (revents && *revents != 0) || !session.read_ahead.empty();
        }
    }
    for (auto& [port, listener] : listeners_) {
        const auto revents = revents_of(listener.socket.get());
        listener.readiness = !revents        ? Readiness::Unknown
                             : *revents != 0 ? Readiness::Ready
                                             : Readiness::NotReady;
    }
    if (drained_after_the_wait_) {
        // Not watched. Where the wait ended for a new connection, its answer comes first: the
        // closed ones are read after the next close, or by the poll. Else the next call looks.
        drain_at_next_close_ =
            !draining_.empty() &&
            std::any_of(listeners_.begin(), listeners_.end(), [](const auto& entry) {
                return entry.second.readiness == Readiness::Ready;
            });
        draining_readiness_ = drain_at_next_close_ ? Readiness::NotReady : Readiness::Ready;
        return;
    }
    bool any_ready = false;
    for (const Draining& entry : draining_) {
        const auto revents = revents_of(entry.socket.get());
        if (!revents) {
            draining_readiness_ = Readiness::Unknown;  // one the wait did not watch
            return;
        }
        any_ready = any_ready || *revents != 0;
    }
    draining_readiness_ = any_ready ? Readiness::Ready : Readiness::NotReady;
}

bool TcpStack::input_awaits_status() const {
    return std::any_of(sessions_.begin(), sessions_.end(), [](const auto& entry) {
        const Session& session = entry.second;
        return session.input_reported && !session.input_seen && session.phase == Phase::Connected;
    });
}

TcpStack::Observed TcpStack::observe(Session& session) {
    if (session.phase == Phase::Connecting) {
        pollfd entry{session.socket.get(), POLLOUT, 0};
        if (::poll(&entry, 1, 0) > 0) {
            int error_number = 0;
            socklen_t length = sizeof error_number;
            ::getsockopt(session.socket.get(), SOL_SOCKET, SO_ERROR, &error_number, &length);
            if (error_number == 0) {
                session.phase = Phase::Connected;
                session.connect_deadline.reset();
            } else {
                abort(session);
            }
        } else if (session.connect_deadline && SteadyClock::now() >= *session.connect_deadline) {
            abort(session);
        }
    }
    switch (session.phase) {
        case Phase::Listening:
            return {TcpState::Listening, 0};
        case Phase::Connecting:
            return {TcpState::Opening, 0};
        case Phase::Aborted:
            return {TcpState::Ended, 0};
        case Phase::Connected:
            break;
    }
    const size_t read_ahead = session.read_ahead.size() - session.read_ahead_at;
    if (read_ahead > 0) {
        return {TcpState::Established, read_ahead + waiting_in_host(session)};
    }
    // The input is read here, ahead of the program, rather than counted: one host call tells
    // what waits, or that the client has ended, and the receive that follows needs none. A read
    // takes everything the socket holds up to its room, so only a full one leaves more there.
    ssize_t got;
    do {
        got = ::recv(session.socket.get(), read_room_.data(), read_room_.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    session.read_ahead_at = 0;
    session.read_ahead.assign(
        read_room_.begin(), read_room_.begin() + (got > 0 ? static_cast<std::ptrdiff_t>(got) : 0));
    if (got > 0) {
        const size_t more =
            session.read_ahead.size() == driverapi::MAX_TRANSFER ? waiting_in_host(session) : 0;
        return {TcpState::Established, session.read_ahead.size() + more};
    }
    if (got < 0 && would_block(errno)) {
        return {TcpState::Established, 0};
    }
    if (got < 0) {
        abort(session);
    }
    return {TcpState::Ended, 0};
}

size_t TcpStack::waiting_in_host(const Session& session) const {
    int waiting = 0;
    return ::ioctl(session.socket.get(), FIONREAD, &waiting) == 0 && waiting > 0
               ? static_cast<size_t>(waiting)
               : 0;
}

size_t TcpStack::take_read_ahead(Session& session, std::span<std::byte> room) {
    const size_t count = std::min(room.size(), session.read_ahead.size() - session.read_ahead_at);
    std::copy_n(session.read_ahead.begin() + static_cast<std::ptrdiff_t>(session.read_ahead_at),
                count, room.begin());
    session.read_ahead_at += count;
    if (session.read_ahead_at == session.read_ahead.size()) {
        session.read_ahead.clear();
        session.read_ahead_at = 0;
    }
    return count;
}

TcpStatusResult TcpStack::status(uint16_t handle) {
    auto found = sessions_.find(handle);
    if (found == sessions_.end()) {
        return TcpStatusResult::failure(ErrorCode::BadHandle);
    }
    Session& session = found->second;
    Observed now = observe(session);
    if (now.state == TcpState::Ended || now.bytes_waiting > 0) {
        session.input_seen = true;
    }
    session.input_reported = false;
    TcpStatusResult result;
    result.state = now.state;
    result.bytes_waiting = clamp_word(now.bytes_waiting);
    if (session.phase == Phase::Connected && session.sent_any) {
        int unacknowledged = 0;
        if (::ioctl(session.socket.get(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
            result.unacknowledged = clamp_word(static_cast<size_t>(unacknowledged));
        }
    }
    result.record = memory_.write_session_record(
        session.id.slot, {handle, session.local_port, now.state, session.peer_address,
                          session.peer_port, result.bytes_waiting});
    return result;
}

TransferResult TcpStack::receive(uint16_t handle, std::span<std::byte> room, WaitLimit wait,
                                 ReceiveMode mode) {
    auto found = sessions_.find(handle);
    if (found == sessions_.end()) {
        return {ErrorCode::BadHandle};
    }
    Session& session = found->second;
    if (session.phase == Phase::Connecting) {
        observe(session);
    }
    if (session.phase != Phase::Connected) {
        return {ErrorCode::BadSession};
    }
    room = room.first(std::min(room.size(), driverapi::MAX_TRANSFER));
    auto deadline = deadline_after(wait);
    size_t got = take_read_ahead(session, room);
    bool ended = false;
    while (got < room.size() && !(mode == ReceiveMode::Available && got > 0)) {
        ssize_t read =
            ::recv(session.socket.get(), room.data() + got, room.size() - got, MSG_DONTWAIT);
        if (read > 0) {
            got += static_cast<size_t>(read);
            if (mode == ReceiveMode::Available) {
                break;
            }
            continue;
        }
        if (read == 0) {
            ended = true;
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!would_block(errno)) {
            abort(session);
            break;
        }
        if ((mode == ReceiveMode::Available && got > 0) ||
            !wait_ready(session.socket.get(), POLLIN, deadline)) {
            break;
        }
    }
    session.input_seen = false;
    // Input read ahead and not taken waits for the program as the socket's would: the idle
    // wait returns at once for it.
    session.input_reported = !session.read_ahead.empty();
    if (got > 0 || room.empty()) {
        return {ErrorCode::NoError, static_cast<uint16_t>(got)};
    }
    // Nothing more will come from a peer that has ended: say so at once.
    return {ended || session.phase == Phase::Aborted ? ErrorCode::BadSession : ErrorCode::Timeout};
}

ErrorCode TcpStack::send(uint16_t handle, std::span<const std::byte> data, WaitLimit wait) {
    auto found = sessions_.find(handle);
    if (found == sessions_.end()) {
        return ErrorCode::BadHandle;
    }
    Session& session = found->second;
    if (session.phase == Phase::Connecting) {
        observe(session);
    }
    if (session.phase != Phase::Connected) {
        return ErrorCode::BadSession;
    }
    if (data.size() > driverapi::MAX_TRANSFER) {
        return ErrorCode::BufferOverflow;
    }
    // Held back for the next send, which usually follows at once: one host call for many
    // sends, pushed by push_held_back before anything else happens. A send that finds the room
    // full hands the room over first, and waits for the host as a send of its own would.
    if (session.held_back.size() + data.size() > HELD_BACK_ROOM) {
        if (ErrorCode error = hand_over(session, deadline_after(wait), true);
            error != ErrorCode::NoError) {
            return error;
        }
    }
    if (session.held_back.size() + data.size() > session.held_back.capacity()) {
        // A long answer fills the room: it grows to it at once, not by doubling copies.
        session.held_back.reserve(session.held_back.empty() ? data.size() : HELD_BACK_ROOM);
    }
    session.held_back.insert(session.held_back.end(), data.begin(), data.end());
    session.held_wait = wait;
    session.sent_any = true;
    any_held_back_ = true;
    return ErrorCode::NoError;
}

ErrorCode TcpStack::hand_over(Session& session, std::optional<SteadyClock::time_point> deadline,
                              bool more) {
    std::vector<std::byte>& data = session.held_back;
    size_t sent = 0;
    // What the host took leaves the room however the hand-over ends, a break during the wait
    // included: the termination handler's close sends the rest, and nothing twice.
    const auto drop_sent = [&] {
        data.erase(data.begin(),
                   data.begin() + static_cast<std::ptrdiff_t>(std::min(sent, data.size())));
    };
    while (sent < data.size()) {
        ssize_t wrote = ::send(session.socket.get(), data.data() + sent, data.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (wrote > 0) {
            sent += static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0 && would_block(errno)) {
            if (!deadline) {
                break;  // the client has the rest of the host's queue to read meanwhile
            }
            bool ready = false;
            try {
                ready = wait_ready(session.socket.get(), POLLOUT, *deadline);
            } catch (...) {
                drop_sent();
                throw;
            }
            if (ready) {
                continue;
            }
            // A client that does not take the answer costs one wait limit, not every send.
            abort(session);
            return ErrorCode::Timeout;
        }
        abort(session);
        return ErrorCode::BadSession;
    }
    drop_sent();
    return ErrorCode::NoError;
}

void TcpStack::switch_on_no_delay(Session& session) {
    if (!session.no_delay) {
        // What goes out now must not wait for the client's acknowledgement of the last segment.
        set_no_delay(session.socket);
        session.no_delay = true;
    }
}

void TcpStack::push(Session& session) {
    if (session.held_back.empty()) {
        return;
    }
    switch_on_no_delay(session);
    // A connection that takes its bytes no more is aborted: its next call says so.
    hand_over(session, deadline_after(session.held_wait), false);
}

void TcpStack::push_held_back_without_wait() {
    if (!any_held_back_) {
        return;
    }
    bool still_held = false;
    for (auto& [handle, session] : sessions_) {
        if (session.phase == Phase::Connected && !session.held_back.empty()) {
            switch_on_no_delay(session);
            hand_over(session, std::nullopt, false);
            still_held = still_held || !session.held_back.empty();
        }
    }
    any_held_back_ = still_held;
}

void TcpStack::push_held_back(uint16_t except) {
    if (!any_held_back_) {
        return;
    }
    bool still_held = false;
    for (auto& [handle, session] : sessions_) {
        if (handle == except) {
            still_held = still_held || !session.held_back.empty();
        } else if (session.phase == Phase::Connected) {
            push(session);
        }
    }
    any_held_back_ = still_held;
}

std::optional<uint16_t> TcpStack::host_listen_port(uint16_t local_port) const {
    auto found = listeners_.find(local_port);
    if (found == listeners_.end()) {
        return std::nullopt;
    }
    return found->second.host_port;
}

}  // namespace netkern
