/*
 * Opens, closes and names the driver's IPv4 host sockets, with ports in host byte order on the
 * driver's side and in network order only inside sockaddr_in.
 */
#include "netkern/host_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "pc/idle.h"

namespace netkern {

void Socket::abort() {
    if (valid()) {
        // Lingering for zero seconds makes the close drop unsent data and send a reset rather than
        // an orderly end, so it has to be set before reset() closes the descriptor.
        linger hard{1, 0};
        ::setsockopt(get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        reset();
    }
}

Socket open_socket(int type, int protocol) {
    int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    return Socket(fd);
}

sockaddr_in socket_address(IpAddress address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    // The driver's form keeps the first octet first in memory, as the network does.
    auto octets = address.octets();
    std::memcpy(&result.sin_addr.s_addr, octets.data(), octets.size());
    return result;
}

IpAddress address_of(const sockaddr_in& address) {
    uint8_t octets[4];
    std::memcpy(octets, &address.sin_addr.s_addr, sizeof octets);
    return IpAddress::from_octets(octets[0], octets[1], octets[2], octets[3]);
}

uint16_t port_of(const sockaddr_in& address) {
    return ntohs(address.sin_port);
}

uint16_t bound_port(const Socket& socket) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        // A socket not yet bound also yields 0, through the normal path below.
        return 0;
    }
    return port_of(local);
}

bool wait_ready(int fd, short events, SteadyClock::time_point deadline) {
    return pc::wait_for_descriptor(fd, events, deadline);
}

std::string host_error_text(int error_number) {
    return std::error_code(error_number, std::generic_category()).message();
}

}  // namespace netkern
