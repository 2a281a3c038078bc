#pragma once
// Host sockets as the resident driver uses them: an owned socket, IPv4 socket addresses in
// the driver's address form, and a bounded wait for readiness.

#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "driverapi/ip_address.h"
#include "pc/owned_descriptor.h"

namespace netkern {

using driverapi::IpAddress;
using SteadyClock = std::chrono::steady_clock;

// A host socket: an owned descriptor that an aborted connection can also close with a reset.
class Socket : public pc::OwnedDescriptor {
  public:
    using OwnedDescriptor::OwnedDescriptor;
    // Closes with an immediate reset (SO_LINGER 0): what an aborted connection needs.
    void abort();
};

// A new nonblocking, close-on-exec socket. Throws std::system_error when the host refuses.
Socket open_socket(int type, int protocol);

sockaddr_in socket_address(IpAddress address, uint16_t port);
IpAddress address_of(const sockaddr_in& address);
uint16_t port_of(const sockaddr_in& address);
// The port a socket is bound to (0 when the host cannot tell).
uint16_t bound_port(const Socket& socket);

// Waits until the descriptor shows one of the events or the deadline passes; true when ready.
// A break (a signal) ends the wait at once and the program with it, as every wait of the PC.
bool wait_ready(int fd, short events, SteadyClock::time_point deadline);

// A host error number as text, for the messages of exceptions.
std::string host_error_text(int error_number);

}  // namespace netkern
