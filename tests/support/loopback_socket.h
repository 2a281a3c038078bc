/*
 * Wraps a host socket for tests: the constructor opens it, the test connects or binds it to a
 * loopback port, sends and reads, and the destructor closes it. A failed bind or send is a gtest
 * assertion, while connect_to returns false. Reads wait with poll first, so a silent peer holds a
 * test up for no longer than the limit given.
 */
#pragma once
// The test's own side of an exchange with the resident driver over loopback: plain blocking host
// sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace testing_support {

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port nobody holds at the moment: bound once to port 0 and let go.
inline uint16_t free_port(int type = SOCK_STREAM) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Binding to port 0 lets the system choose, and getsockname tells which port it was. Nothing
    // reserves it after the close.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The test's own socket: blocking, closed when it goes.
class HostSocket {
  public:
    explicit HostSocket(int type = SOCK_STREAM) : fd_(::socket(AF_INET, type, 0)) {}
    ~HostSocket() { close(); }
    HostSocket(const HostSocket&) = delete;
    HostSocket& operator=(const HostSocket&) = delete;
    // The source is left with -1, which its close() passes over, so the descriptor is closed once.
    HostSocket(HostSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool connect_to(uint16_t port) {
        sockaddr_in address = loopback(port);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    void bind_to(uint16_t port) {
        sockaddr_in address = loopback(port);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A fatal assertion needs a void function and returns from this one only; the test's own
        // body goes on.
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    uint16_t local_port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    void send_all(std::string_view data) {
        size_t sent = 0;
        while (sent < data.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a broken
            // connection an error result for the assertion to report, where SIGPIPE would by
            // default end the process.
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent += static_cast<size_t>(n);
        }
    }
    // Reads until the peer ends or nothing comes for the limit.
    std::string read_to_end(std::chrono::milliseconds quiet_limit = std::chrono::seconds(5)) {
        std::string all;
        char chunk[16384];
        for (;;) {
            pollfd entry{fd_, POLLIN, 0};
            // The limit starts anew for each chunk: bytes every 3 seconds keep a 5-second read
            // going. What came before silence, end or error is returned alike.
            if (::poll(&entry, 1, static_cast<int>(quiet_limit.count())) <= 0) {
                return all;
            }
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return all;
            }
            all.append(chunk, static_cast<size_t>(n));
        }
    }
    bool readable_within(std::chrono::milliseconds limit) const {
        pollfd entry{fd_, POLLIN, 0};
        // True also when the peer has closed or the socket has an error, since poll reports those
        // too.
        return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
    }

  private:
    int fd_;
};

}  // namespace testing_support
