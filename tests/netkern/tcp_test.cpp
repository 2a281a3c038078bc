// TCP through the driver's interrupt, against real clients on loopback.

#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/netkern/driver_fixture.h"

namespace netkern_test {
namespace {

using namespace std::chrono_literals;

class TcpTest : public DriverTest {};

TEST_F(TcpTest, ClientOnMappedPortTurnsListenerEstablishedWithItsPeerInTheRecord) {
    uint16_t port = load_with_http_port();
    uint16_t handle = listen(80);
    EXPECT_NE(handle, 0);
    EXPECT_EQ(status(handle).state, state_code(TcpState::Listening));

    HostSocket client;
    ASSERT_TRUE(client.connect_to(port));
    Status s = status_after(handle, TcpState::Listening);
    EXPECT_EQ(s.dl, 0);
    EXPECT_EQ(s.state, state_code(TcpState::Established));
    EXPECT_EQ(s.waiting, 0);
    EXPECT_EQ(s.peer, LOOPBACK);
    EXPECT_EQ(s.peer_port, client.local_port());
}

TEST_F(TcpTest, BytesWaitReceiveAndSendBothWays) {
    uint16_t port = load_with_http_port();
    uint16_t handle = listen(80);
    HostSocket client;
    ASSERT_TRUE(client.connect_to(port));
    client.send_all("GET / HTTP/1.1\r\n\r\n");

    Status s = status_with_input(handle);
    EXPECT_EQ(s.state, state_code(TcpState::Established));
    EXPECT_EQ(s.waiting, 18);
    Received got = tcp_receive(handle, 1460);
    EXPECT_EQ(got.dl, 0);
    EXPECT_EQ(got.data, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status(handle).waiting, 0);

    EXPECT_EQ(tcp_send(handle, "HTTP/1.1 200 OK\r\n\r\nhello"), 0);
    EXPECT_EQ(tcp_close(handle), 0);
    EXPECT_EQ(client.read_to_end(), "HTTP/1.1 200 OK\r\n\r\nhello");
}

TEST_F(TcpTest, ReceiveReturnsWhatIsThereAndTimesOutOnNothing) {
    uint16_t port = load_with_http_port();
    uint16_t handle = listen(80);
    HostSocket client;
    ASSERT_TRUE(client.connect_to(port));
    client.send_all("abcdef");
    status_with_input(handle);

    // Room for less than what waits: the rest stays waiting.
    Received first = tcp_receive(handle, 4);
    EXPECT_EQ(first.data, "abcd");
    EXPECT_EQ(status(handle).waiting, 2);
    // More room than what waits: what is there comes back at once.
    EXPECT_EQ(tcp_receive(handle, 100).data, "ef");
    // Nothing at all within the limit.
    Received none = tcp_receive(handle, 100, 0);
    EXPECT_EQ(none.dl, code(ErrorCode::Timeout));
    EXPECT_EQ(none.data, "");
}

TEST_F(TcpTest, FullBufferReceiveWaitsForTheWholeRoom) {
    uint16_t port = load_with_http_port();
    uint16_t handle = listen(80);
    HostSocket client;
    ASSERT_TRUE(client.connect_to(port));
    client.send_all("abc");
    status_with_input(handle);
    client.send_all("defgh");
    client.close();
    // Fills up to the room, or to the peer's end.
    EXPECT_EQ(receive(fn::TCP_RECEIVE_ALL, handle, 5, 2).data, "abcde");
    EXPECT_EQ(receive(fn::TCP_RECEIVE_ALL, handle, 100, 2).data, "fgh");
}

TEST_F(TcpTest, PeerThatSendsAndClosesReadsEstablishedUntilItsBytesAreRead) {
    uint16_t port = load_with_http_port();
    uint16_t handle = listen(80);
    HostSocket client;
    ASSERT_TRUE(client.connect_to(port));
    client.send_all("last words");
    client.close();

    Status s = status_with_input(handle);
    EXPECT_EQ(s.state, state_code(TcpState::Established));
    EXPECT_EQ(s.waiting, 10);
    EXPECT_EQ(status(handle).state, state_code(TcpState::Established));
    EXPECT_EQ(tcp_receive(handle, 1460).data, "last words");

    s = status(handle);
    EXPECT_EQ(s.state, state_code(TcpState::Ended));
    EXPECT_EQ(s.waiting, 0);
    // Nothing more can come: a receive says so at once, without waiting.
    EXPECT_EQ(tcp_receive(handle, 100, 20).dl, code(ErrorCode::BadSession));
    EXPECT_EQ(tcp_close(handle), 0);
}

TEST_F(TcpTest, FourListenersOnOnePortTakeFourClientsAndTheFifthWaitsForAClose) {
    uint16_t port = load_with_http_port();
    std::vector<uint16_t> handles;
    for (int i = 0; i < 4; ++i) {
        handles.push_back(listen(80));
    }
    // One host socket serves all four.
    EXPECT_EQ(driver().tcp().host_listen_port(80), port);

    std::vector<HostSocket> clients;
    for (int i = 0; i < 5; ++i) {
        clients.emplace_back();
        ASSERT_TRUE(clients.back().connect_to(port));  // the fifth lands in the backlog
        clients.back().send_all(std::string(1, static_cast<char>('A' + i)));
        // Accepted in any call, oldest listener first.
        if (i < 4) {
            Status s = status_with_input(handles[i]);
            EXPECT_EQ(s.state, state_code(TcpState::Established)) << i;
            EXPECT_EQ(s.peer_port, clients.back().local_port()) << i;
        }
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tcp_receive(handles[i], 10).data, std::string(1, static_cast<char>('A' + i)));
    }

    // Close one and listen again: the waiting client is the new handle's.
    EXPECT_EQ(tcp_close(handles[1]), 0);
    uint16_t again = listen(80);
    EXPECT_NE(again, handles[1]);
    Status s = status_with_input(again);
    EXPECT_EQ(s.state, state_code(TcpState::Established));
    EXPECT_EQ(s.peer_port, clients[4].local_port());
    EXPECT_EQ(tcp_receive(again, 10).data, "E");
}

TEST_F(TcpTest, CloseKeepsTheAnswerWholeWhenTheClientSentMoreThanWasRead) {
    uint16_t port = load_with_http_port();
    uint16_t handle = listen(80);
    HostSocket client;
    // A window large enough that the whole answer is on its way before the client reads.
    int window = 512 * 1024;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ASSERT_TRUE(client.connect_to(port));
    client.send_all(std::string(4000, 'q'));

    status_with_input(handle);
    EXPECT_EQ(tcp_receive(handle, 1460).data.size(), 1460u);
    std::string answer;
    for (int i = 0; answer.size() < 100 * 1024; ++i) {
        std::string slice(2048, static_cast<char>('a' + i % 26));
        ASSERT_EQ(tcp_send(handle, slice), 0);
        answer += slice;
    }
    EXPECT_EQ(tcp_close(handle), 0);
    EXPECT_EQ(driver().tcp().draining(), 1u);

    // The rest of the client's bytes arrive after the close and are drained, not answered
    // with a reset.
    driver().poll();
    std::string got = client.read_to_end();
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);

    // Once the client has ended too, the socket is released.
    client.close();
    auto give_up = std::chrono::steady_clock::now() + 5s;
    while (driver().tcp().draining() != 0 && std::chrono::steady_clock::now() < give_up) {
        ::poll(nullptr, 0, 1);
        driver().poll();
    }
    EXPECT_EQ(driver().tcp().draining(), 0u);
}

TEST_F(TcpTest, ClientThatNeverReadsMakesASendFailWithinItsLimitAndTheConnectionEnds) {
    uint16_t port = load_with_http_port();
    uint16_t handle = listen(80);
    HostSocket client;
    int window = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ASSERT_TRUE(client.connect_to(port));
    status_after(handle, TcpState::Listening);

    std::string slice(4096, 'x');
    uint8_t result = 0;
    int sends = 0;
    // Bounded: the host's buffers take a few megabytes at most.
    while (result == 0 && sends < 20000) {
        result = tcp_send(handle, slice, 1);
        ++sends;
    }
    EXPECT_EQ(result, code(ErrorCode::Timeout));
    EXPECT_EQ(status(handle).state, state_code(TcpState::Ended));
    // Later calls fail at once, without another wait.
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp_send(handle, slice, 20), code(ErrorCode::BadSession));
    EXPECT_EQ(tcp_receive(handle, 100, 20).dl, code(ErrorCode::BadSession));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(tcp_close(handle), 0);
}

TEST_F(TcpTest, ActiveOpenGoesToTheMappedRemotePort) {
    HostSocket server;
    server.bind_to(0);
    ASSERT_EQ(::listen(server.fd(), 4), 0);
    settings.remote_ports = {{80, server.local_port()}};
    load();

    Registers regs;
    regs.ax = fn::TCP_OPEN;
    regs.cx = 80;
    regs.di = LOOPBACK.low_word();
    regs.si = LOOPBACK.high_word();
    regs.dx = 30;
    Registers out = call(regs);
    ASSERT_EQ(out.dl(), 0);
    uint16_t handle = out.bx;
    EXPECT_NE(out.ax, 0);  // the local port the host chose

    int accepted = ::accept(server.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    Status s = status_after(handle, TcpState::Opening);
    EXPECT_EQ(s.state, state_code(TcpState::Established));
    EXPECT_EQ(s.peer, LOOPBACK);
    EXPECT_EQ(s.peer_port, 80);  // as the program named it
    EXPECT_EQ(tcp_send(handle, "GET / HTTP/1.0\r\n\r\n"), 0);
    char request[64];
    EXPECT_EQ(::recv(accepted, request, sizeof request, 0), 18);
    ::send(accepted, "good", 4, 0);
    ::close(accepted);
    EXPECT_EQ(status_with_input(handle).waiting, 4);
    EXPECT_EQ(tcp_receive(handle, 1460).data, "good");
    EXPECT_EQ(status(handle).state, state_code(TcpState::Ended));
    EXPECT_EQ(tcp_close(handle), 0);
}

TEST_F(TcpTest, ActiveOpenToAClosedPortEndsRatherThanFailing) {
    settings.remote_ports = {{80, free_port()}};
    load();
    Registers regs;
    regs.ax = fn::TCP_OPEN;
    regs.cx = 80;
    regs.di = LOOPBACK.low_word();
    regs.si = LOOPBACK.high_word();
    regs.dx = 30;
    Registers out = call(regs);
    ASSERT_EQ(out.dl(), 0);
    EXPECT_EQ(status_after(out.bx, TcpState::Opening).state, state_code(TcpState::Ended));
    EXPECT_EQ(tcp_send(out.bx, "x"), code(ErrorCode::BadSession));
}

TEST_F(TcpTest, CallsOnAListeningHandleThatNeedAConnectionFail) {
    load_with_http_port();
    uint16_t handle = listen(80);
    EXPECT_EQ(tcp_send(handle, "x"), code(ErrorCode::BadSession));
    EXPECT_EQ(tcp_receive(handle, 10, 0).dl, code(ErrorCode::BadSession));
    EXPECT_EQ(tcp_send(handle, std::string(4097, 'x')), code(ErrorCode::BufferOverflow));
}

TEST_F(TcpTest, ListenOnAPortTheHostHoldsFails) {
    HostSocket holder;
    holder.bind_to(0);
    ASSERT_EQ(::listen(holder.fd(), 1), 0);
    settings.listen_ports = {{80, holder.local_port()}};
    load();
    Registers out = call(fn::TCP_LISTEN, 80);
    EXPECT_EQ(out.dl(), code(ErrorCode::NotAttached));
    EXPECT_EQ(out.bx, 0);
}

TEST_F(TcpTest, IdleWaitWatchesOnlySocketsWithSomethingToWakeFor) {
    uint16_t port = load_with_http_port();
    auto watched = [&] {
        std::vector<pollfd> fds;
        driver().collect_idle_fds(fds);
        return fds.size();
    };
    uint16_t handle = listen(80);
    EXPECT_EQ(watched(), 1u);  // the listening socket, while a handle waits on it
    HostSocket client;
    ASSERT_TRUE(client.connect_to(port));
    status_after(handle, TcpState::Listening);
    EXPECT_EQ(watched(), 1u);  // now the connection, for input
    client.send_all("x");
    status_with_input(handle);
    EXPECT_EQ(watched(), 0u);  // the program knows its byte waits: nothing new to wake for
    tcp_receive(handle, 10);
    EXPECT_EQ(watched(), 1u);
    tcp_close(handle);
    EXPECT_EQ(watched(), 1u);  // draining
}

}  // namespace
}  // namespace netkern_test
