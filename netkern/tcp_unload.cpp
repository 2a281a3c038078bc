// The last of the closed connections when the driver unloads.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "netkern/tcp_stack.h"

namespace netkern {

namespace {

// The host gives no event when the last byte is acknowledged: the wait looks again this often.
constexpr std::chrono::milliseconds ACKNOWLEDGE_CHECK{10};

// All read out, and everything sent (our end included) acknowledged by the client: the answer is
// with the client, and releasing the socket now costs it nothing.
bool answer_delivered(const Socket& socket) {
    int unread = 0;
    int unacknowledged = 0;
    return ::ioctl(socket.get(), FIONREAD, &unread) == 0 && unread == 0 &&
           ::ioctl(socket.get(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

}  // namespace

void TcpStack::finish_draining(SteadyClock::duration limit) {
    const auto give_up = SteadyClock::now() + limit;
    // What a connection still open had held back goes to the host, which sends it before the
    // socket's end as it would have anyway.
    for (auto& [handle, session] : sessions_) {
        if (session.phase == Phase::Connected && !session.held_back.empty()) {
            hand_over(session, std::min(give_up, SteadyClock::now() + session.held_wait), false);
        }
    }
    std::vector<pollfd> watched;
    for (;;) {
        // Reads what the clients still send, and lets go of those that have ended.
        drain();
        std::erase_if(draining_,
                      [](const Draining& entry) { return answer_delivered(entry.socket); });
        auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - SteadyClock::now());
        if (draining_.empty() || left.count() <= 0) {
            return;
        }
        watched.clear();
        for (const Draining& entry : draining_) {
            watched.push_back({entry.socket.get(), POLLIN, 0});
        }
        ::poll(watched.data(), watched.size(),
               static_cast<int>(std::min(left, ACKNOWLEDGE_CHECK).count()));
    }
}

}  // namespace netkern
