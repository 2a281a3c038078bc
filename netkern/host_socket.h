#pragma once
// Host sockets as the resident driver uses them: an owned descriptor, IPv4 socket addresses in
// the driver's address form, and a bounded wait for readiness.

#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "driverapi/ip_address.h"

namespace netkern {

using driverapi::IpAddress;
using SteadyClock = std::chrono::steady_clock;

// An owned host descriptor, closed when it goes.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release();
    void reset();
    // Closes with an immediate reset (SO_LINGER 0): what an aborted connection needs.
    void abort();

  private:
    int fd_ = -1;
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
