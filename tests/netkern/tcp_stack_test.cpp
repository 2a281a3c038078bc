// TCP through the driver's interrupt, against real clients on loopback.

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/netkern/driver_fixture.h"

namespace netkern_test {
namespace {

using namespace std::chrono_literals;

class TcpTest : public DriverTest {
  protected:
    // A handle listening on local port 80, mapped to a host port, and the test's client
    // connected to it (or not, as connected says).
    struct Connection {
        uint16_t handle = 0;
        HostSocket client;
        bool connected = false;
    };
    Connection connect_client() {
        Connection c;
        const uint16_t port = load_with_http_port();
        c.handle = listen(80);
        c.connected = c.client.connect_to(port);
        return c;
    }

    // What a server leaves after a request: the connection answered with `answer` and closed,
    // and the port listened on again (next, for the next connection).
    void answer_and_listen_again(Connection& c, std::string_view answer, uint16_t& next) {
        ASSERT_TRUE(c.connected);
        ASSERT_EQ(status_after(c.handle, TcpState::Listening).state,
                  state_code(TcpState::Established));
        ASSERT_EQ(tcp_send(c.handle, answer), 0);
        ASSERT_EQ(tcp_close(c.handle), 0);
        next = listen(80);
    }

    // Has the server listen on a host port, maps the driver's remote port 80 to it and loads.
    void load_with_server(HostSocket& server) {
        server.bind_to(0);
        ASSERT_EQ(::listen(server.fd(), 4), 0);
        settings.remote_ports = {{80, server.local_port()}};
        load();
    }
};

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
    auto [handle, client, connected] = connect_client();
    ASSERT_TRUE(connected);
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
    auto [handle, client, connected] = connect_client();
    ASSERT_TRUE(connected);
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
    auto [handle, client, connected] = connect_client();
    ASSERT_TRUE(connected);
    client.send_all("abc");
    status_with_input(handle);
    client.send_all("defgh");
    client.close();
    // Fills up to the room, or to the peer's end.
    EXPECT_EQ(receive(fn::TCP_RECEIVE_ALL, handle, 5, 2).data, "abcde");
    EXPECT_EQ(receive(fn::TCP_RECEIVE_ALL, handle, 100, 2).data, "fgh");
}

// The status call reads input ahead of the program to count it: the count stays what the
// client sent beyond what was received, however much that is, the bytes come in their order,
// and input read ahead but not yet received ends an idle wait as the socket's own would.
TEST_F(TcpTest, InputCountedByTheStatusCallComesWholeAndInOrder) {
    uint16_t port = load_with_http_port();
    uint16_t handle = listen(80);
    HostSocket client;
    ASSERT_TRUE(client.connect_to(port));
    std::string sent;
    for (int i = 0; sent.size() < 6000; ++i) {
        sent += std::to_string(i) + ",";
    }
    client.send_all(sent);
    auto give_up = std::chrono::steady_clock::now() + 5s;
    Status s = status_with_input(handle);
    while (s.waiting < sent.size() && std::chrono::steady_clock::now() < give_up) {
        ::poll(nullptr, 0, 1);
        s = status(handle);
    }
    EXPECT_EQ(s.waiting, sent.size());

    std::string got = tcp_receive(handle, 100).data;
    EXPECT_EQ(got, sent.substr(0, 100));
    EXPECT_TRUE(driver().input_awaits_status());
    EXPECT_EQ(status(handle).waiting, sent.size() - 100);
    client.send_all("tail");
    sent += "tail";
    give_up = std::chrono::steady_clock::now() + 5s;
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < give_up) {
        got += tcp_receive(handle, 1460).data;
    }
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(status(handle).waiting, 0);
}

TEST_F(TcpTest, PeerThatSendsAndClosesReadsEstablishedUntilItsBytesAreRead) {
    auto [handle, client, connected] = connect_client();
    ASSERT_TRUE(connected);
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
    // With no handle listening the fifth stays in the backlog, however often the driver is
    // called: each handle keeps its own peer, and the fifth's byte reaches none of them.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) {
            Status s = status(handles[i]);
            EXPECT_EQ(s.state, state_code(TcpState::Established)) << i;
            EXPECT_EQ(s.waiting, 0) << i;
            EXPECT_EQ(s.peer_port, clients[i].local_port()) << i;
        }
        driver().poll();
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tcp_receive(handles[i], 10, 0).dl, code(ErrorCode::Timeout)) << i;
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

// A client with a small receive window that sends 4000 bytes, then reads the answer slowly on
// a thread of its own, and sends more once the server has closed. The server's last bytes are
// still on their way when it closes.
class SlowClient {
  public:
    static constexpr size_t REQUEST_SIZE = 4000;
    static constexpr int SENDS_AFTER_CLOSE = 8;
    static constexpr size_t SEND_AFTER_CLOSE_SIZE = 500;

    // With pause_after_close, the client sends all it sends after the close, then stops
    // reading until resume().
    SlowClient(uint16_t port, bool pause_after_close) : pause_after_close_(pause_after_close) {
        int window = 4096;
        ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        connected_ = socket_.connect_to(port);
        if (connected_) {
            socket_.send_all(std::string(REQUEST_SIZE, 'q'));
            reader_ = std::jthread([this] { run(); });
        }
    }

    bool connected() const { return connected_; }
    void server_closed() { closed_ = true; }
    // True once the client has sent after the close (bounded wait).
    bool wait_for_sends_after_close() {
        auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!sent_after_close_ && !done_ && std::chrono::steady_clock::now() < give_up) {
            ::poll(nullptr, 0, 1);
        }
        return sent_after_close_;
    }
    void resume() { resumed_ = true; }
    bool done() const { return done_; }
    // What the client received, once it has read to the end (or given up) and closed.
    std::string received() {
        reader_.join();
        socket_.close();
        return received_;
    }

  private:
    void send_more() {
        std::string more(SEND_AFTER_CLOSE_SIZE, 'r');
        ::send(socket_.fd(), more.data(), more.size(), MSG_NOSIGNAL);
        ++sends_after_close_;
    }

    void run() {
        char chunk[256];
        for (;;) {
            if (closed_ && sends_after_close_ < SENDS_AFTER_CLOSE) {
                if (pause_after_close_) {
                    while (sends_after_close_ < SENDS_AFTER_CLOSE) {
                        send_more();
                    }
                    sent_after_close_ = true;
                    auto give_up = std::chrono::steady_clock::now() + 10s;
                    while (!resumed_ && std::chrono::steady_clock::now() < give_up) {
                        ::poll(nullptr, 0, 1);
                    }
                } else {
                    send_more();
                    sent_after_close_ = true;
                }
            }
            if (!socket_.readable_within(10s)) {
                break;
            }
            ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            received_.append(chunk, static_cast<size_t>(n));
            // Slowly: the answer cannot have reached the client when the server closes.
            std::this_thread::sleep_for(1ms);
        }
        done_ = true;
    }

    HostSocket socket_;
    bool connected_ = false;
    const bool pause_after_close_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> resumed_{false};
    std::atomic<bool> sent_after_close_{false};
    std::atomic<bool> done_{false};
    int sends_after_close_ = 0;
    std::string received_;
    std::jthread reader_;
};

class CloseDrainTest : public DriverTest {
  protected:
    // Each test starts with a handle listening on local port 80, mapped to this host port.
    void SetUp() override {
        port = load_with_http_port();
        handle = listen(80);
    }

    // Reads 1460 of the slow client's 4000 bytes, sends a 100 KiB answer in 2048-byte slices
    // and closes; returns the answer sent.
    std::string answer_and_close(SlowClient& client) {
        EXPECT_EQ(status_with_input(handle).state, state_code(TcpState::Established));
        EXPECT_EQ(tcp_receive(handle, 1460).data, std::string(1460, 'q'));
        std::string answer;
        for (int i = 0; answer.size() < 100 * 1024; ++i) {
            std::string slice(2048, static_cast<char>('a' + i % 26));
            if (tcp_send(handle, slice) != 0) {
                ADD_FAILURE() << "send " << i << " failed";
                break;
            }
            answer += slice;
        }
        EXPECT_EQ(tcp_close(handle), 0);
        client.server_closed();
        return answer;
    }

    uint16_t port = 0;
    uint16_t handle = 0;
};

TEST_F(CloseDrainTest, CloseKeepsTheAnswerWholeWhenTheClientSentMoreThanWasRead) {
    SlowClient client(port, false);
    ASSERT_TRUE(client.connected());
    std::string answer = answer_and_close(client);
    EXPECT_EQ(driver().tcp().draining(), 1u);

    // The driver drains in its calls while the client reads the rest and sends more.
    auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!client.done() && std::chrono::steady_clock::now() < give_up) {
        driver().poll();
        ::poll(nullptr, 0, 1);
    }
    std::string got = client.received();
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);

    // The client has ended too: the socket is released.
    give_up = std::chrono::steady_clock::now() + 5s;
    while (driver().tcp().draining() != 0 && std::chrono::steady_clock::now() < give_up) {
        ::poll(nullptr, 0, 1);
        driver().poll();
    }
    EXPECT_EQ(driver().tcp().draining(), 0u);
}

TEST_F(CloseDrainTest, UnloadLetsAConnectionStillDrainingFinishItsAnswer) {
    SlowClient client(port, true);
    ASSERT_TRUE(client.connected());
    std::string answer = answer_and_close(client);
    ASSERT_TRUE(client.wait_for_sends_after_close());

    // At the unload the client's bytes wait unread and the answer is not all acknowledged.
    std::vector<pollfd> fds;
    driver().collect_idle_fds(fds);
    ASSERT_EQ(fds.size(), 1u);
    int unread = 0;
    int unacknowledged = 0;
    ASSERT_EQ(::ioctl(fds[0].fd, FIONREAD, &unread), 0);
    ASSERT_EQ(::ioctl(fds[0].fd, SIOCOUTQ, &unacknowledged), 0);
    EXPECT_GT(unread, 0);
    ASSERT_GT(unacknowledged, 0) << "the answer reached the client before the unload";

    client.resume();
    driver_load.reset();
    std::string got = client.received();
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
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
    ASSERT_NO_FATAL_FAILURE(load_with_server(server));

    Registers out = open(fn::TCP_OPEN, 0, 80, LOOPBACK, 30);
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
    Registers out = open(fn::TCP_OPEN, 0, 80, LOOPBACK, 30);
    ASSERT_EQ(out.dl(), 0);
    EXPECT_EQ(status_after(out.bx, TcpState::Opening).state, state_code(TcpState::Ended));
    EXPECT_EQ(tcp_send(out.bx, "x"), code(ErrorCode::BadSession));
}

TEST_F(TcpTest, ActiveOpenToAddressZeroEndsWithoutReachingThisHost) {
    HostSocket server;
    ASSERT_NO_FATAL_FAILURE(load_with_server(server));
    Registers out = open(fn::TCP_OPEN, 0, 80, IpAddress(), 30);
    ASSERT_EQ(out.dl(), 0);
    EXPECT_EQ(status_after(out.bx, TcpState::Opening).state, state_code(TcpState::Ended));
    EXPECT_EQ(tcp_send(out.bx, "GET / HTTP/1.0\r\n\r\n"), code(ErrorCode::BadSession));
    pollfd waiting{server.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 200), 0);  // nobody connected to this host's listener
    EXPECT_EQ(tcp_close(out.bx), 0);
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

// While a connection is awaited the idle wait does not wake for a closed one's client ending:
// the next call after the wait reads it to its end all the same.
TEST_F(TcpTest, AClientThatEndedWhileAConnectionWasAwaitedIsDrainedAfterTheWait) {
    Connection first = connect_client();
    HostSocket& client = first.client;
    uint16_t next = 0;
    ASSERT_NO_FATAL_FAILURE(answer_and_listen_again(first, "answer", next));
    std::vector<pollfd> fds;
    driver().collect_idle_fds(fds);
    EXPECT_EQ(fds.size(), 1u);  // the listening socket only

    EXPECT_EQ(client.read_to_end(), "answer");
    client.close();
    driver().report_idle_fds(fds);  // the wait saw nothing
    EXPECT_EQ(driver().tcp().draining(), 1u);
    status(next);
    EXPECT_EQ(driver().tcp().draining(), 0u);
}

// Where the wait ended for a new connection, that connection's answer comes first: the closed
// one is read to its end and released by the close that sends the answer, not before.
TEST_F(TcpTest, AClosedConnectionIsReadToItsEndAfterTheAnswerOfTheConnectionTheWaitSaw) {
    Connection first = connect_client();
    HostSocket& client = first.client;
    uint16_t next = 0;
    ASSERT_NO_FATAL_FAILURE(answer_and_listen_again(first, "first", next));
    EXPECT_EQ(client.read_to_end(), "first");
    client.close();

    HostSocket second;
    ASSERT_TRUE(second.connect_to(*driver().tcp().host_listen_port(80)));
    std::vector<pollfd> fds;
    driver().collect_idle_fds(fds);
    ASSERT_EQ(::poll(fds.data(), fds.size(), 5000), 1);
    driver().report_idle_fds(fds);
    EXPECT_EQ(status(next).state, state_code(TcpState::Established));
    EXPECT_EQ(driver().tcp().draining(), 1u) << "the closed one waits for the next close";

    ASSERT_EQ(tcp_send(next, "second"), 0);
    ASSERT_EQ(tcp_close(next), 0);
    EXPECT_EQ(driver().tcp().draining(), 1u) << "the first released, the second draining";
    EXPECT_EQ(second.read_to_end(), "second");
}

// Bytes held back for a next send that does not come reach a peer that waits for them while
// the program makes no call and does not sleep; the room's worth and more arrives in order.
TEST_F(TcpTest, BytesHeldBackLeaveByThemselvesWhenNoCallFollows) {
    auto [handle, client, connected] = connect_client();
    ASSERT_TRUE(connected);
    ASSERT_EQ(status_after(handle, TcpState::Listening).state, state_code(TcpState::Established));
    std::string sent;
    for (int i = 0; sent.size() < netkern::HELD_BACK_ROOM + 3000; ++i) {
        std::string slice(2048, static_cast<char>('a' + i % 26));
        ASSERT_EQ(tcp_send(handle, slice), 0);
        sent += slice;
    }
    std::string got;
    char buffer[8192];
    pollfd readable{client.fd(), POLLIN, 0};
    while (got.size() < sent.size() && ::poll(&readable, 1, 5000) == 1) {
        const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(tcp_close(handle), 0);
}

// A late push runs beside the program's calls and gives the mark back at any moment; a call
// that meets one, however close to its end, waits for it and is never taken for a nested call.
TEST_F(TcpTest, ACallThatMeetsTheEndOfALatePushIsNeverRefusedAsNested) {
    auto [handle, client, connected] = connect_client();
    ASSERT_TRUE(connected);
    ASSERT_EQ(status_after(handle, TcpState::Listening).state, state_code(TcpState::Established));
    constexpr int CALLS = 200000;
    std::atomic<bool> calling{true};
    std::thread pushes([&] {
        while (calling.load()) {
            driver().late_push_now();
        }
    });
    int refused = 0;
    for (int i = 0; i < CALLS; ++i) {
        if (status(handle).dl != 0) {
            ++refused;
        }
    }
    calling.store(false);
    pushes.join();
    EXPECT_EQ(refused, 0) << "of " << CALLS << " status calls";
    EXPECT_EQ(tcp_close(handle), 0);
}

}  // namespace
}  // namespace netkern_test

namespace netkern_test {
namespace {

// What the idle wait reports cuts the driver's looks, never a connection: a listener reported
// quiet is still taken by the driver's poll, and one reported ready by the next status call.
TEST_F(TcpTest, AListenerTheIdleWaitSawQuietStillTakesAConnectionThatCameSince) {
    uint16_t port = load_with_http_port();
    uint16_t first = listen(80);
    uint16_t second = listen(80);
    const auto report = [&](bool ready) {
        std::vector<pollfd> fds;
        driver().collect_idle_fds(fds);
        ASSERT_FALSE(fds.empty());
        fds[0].revents = ready ? POLLIN : 0;  // the listening socket comes first
        driver().report_idle_fds(fds);
    };

    report(false);
    HostSocket early;
    ASSERT_TRUE(early.connect_to(port));
    driver().poll();
    EXPECT_EQ(status(first).state, state_code(TcpState::Established));

    report(false);
    HostSocket late;
    ASSERT_TRUE(late.connect_to(port));
    report(true);
    Status s = status_after(second, TcpState::Listening);
    EXPECT_EQ(s.state, state_code(TcpState::Established));
    EXPECT_EQ(s.peer_port, late.local_port());
}

// The driver's own socket of a connection, found by the client's address.
int server_socket_of(const HostSocket& client) {
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (fd != client.fd() &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            ntohs(peer.sin_port) == client.local_port()) {
            return fd;
        }
    }
    return -1;
}

size_t bytes_not_yet_sent(int fd) {
    int unsent = -1;
    ::ioctl(fd, SIOCOUTQNSD, &unsent);
    return static_cast<size_t>(unsent);
}

// Consecutive sends are joined into larger segments; what is held back for the next send goes
// out before any other call and before the program's flow sleeps, so that no answer waits for
// the host's own timer.
TEST_F(TcpTest, BytesHeldBackForTheNextSendGoOutBeforeAnyOtherCallOrASleep) {
    auto [handle, client, connected] = connect_client();
    ASSERT_TRUE(connected);
    ASSERT_EQ(status_after(handle, TcpState::Listening).state, state_code(TcpState::Established));
    const int server = server_socket_of(client);
    ASSERT_GE(server, 0);

    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tcp_send(handle, std::string(100, static_cast<char>('a' + i))), 0);
    }
    status(handle);
    EXPECT_EQ(bytes_not_yet_sent(server), 0u) << "pushed by the status call";

    ASSERT_EQ(tcp_send(handle, "tail"), 0);
    driver().push_held_back();
    EXPECT_EQ(bytes_not_yet_sent(server), 0u) << "pushed before a sleep";

    ASSERT_EQ(tcp_send(handle, "!"), 0);
    EXPECT_EQ(tcp_close(handle), 0);
    EXPECT_EQ(client.read_to_end(),
              std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c') + "tail!");
}

// What a client has been sent, up to count bytes; less when nothing comes for a while.
std::string read_bytes(const HostSocket& client, size_t count) {
    std::string got;
    char buffer[8192];
    pollfd readable{client.fd(), POLLIN, 0};
    while (got.size() < count && ::poll(&readable, 1, 5000) == 1) {
        const ssize_t n =
            ::recv(client.fd(), buffer, std::min(sizeof buffer, count - got.size()), 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// The call that waits inside the driver while a late push comes: a send on another connection,
// whose own bytes stay held back when it ends, or a status call, which leaves nothing held back.
enum class CallInside { SendElsewhere, Status };

class LatePushTest : public TcpTest, public ::testing::WithParamInterface<CallInside> {};

// A call that waits inside the driver (here for a client that reads slowly) holds the late push
// off: the late push that finds it there is not set again meanwhile, but the call sets it again
// as it leaves, and the bytes held back still reach their peers, though no call follows.
TEST_P(LatePushTest, ALatePushThatFindsACallInsideComesAgainOnlyWhenTheCallEnds) {
    const uint16_t port = load_with_http_port();
    // Small host buffers on the slow connection: a room's worth is far more than they hold.
    constexpr int SMALL_BUFFER = 4096;
    const uint16_t slow = listen(80);
    HostSocket slow_client;
    ASSERT_EQ(
        ::setsockopt(slow_client.fd(), SOL_SOCKET, SO_RCVBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER),
        0);
    ASSERT_TRUE(slow_client.connect_to(port));
    ASSERT_EQ(status_after(slow, TcpState::Listening).state, state_code(TcpState::Established));
    const int server = server_socket_of(slow_client);
    ASSERT_GE(server, 0);
    ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER), 0);
    const uint16_t other = listen(80);
    HostSocket other_client;
    ASSERT_TRUE(other_client.connect_to(port));
    ASSERT_EQ(status_after(other, TcpState::Listening).state, state_code(TcpState::Established));

    // A room's worth held back: the late pushes hand the host what it takes and keep coming.
    std::string slow_sent;
    while (slow_sent.size() < netkern::HELD_BACK_ROOM) {
        std::string slice(2048, static_cast<char>('a' + slow_sent.size() / 2048 % 26));
        ASSERT_EQ(tcp_send(slow, slice, 10), 0);
        slow_sent += slice;
    }
    // Under the late push's lock, so that one that ran beside the sends is counted by now.
    driver().input_awaits_status();
    const uint64_t found_before = driver().late_push_counts().found_a_call;

    // The call first pushes the slow connection's bytes, and waits inside for the slow client,
    // which reads only once a late push has found the call there.
    std::atomic<bool> found_inside{false};
    std::atomic<bool> set_while_inside{true};
    std::atomic<uint64_t> runs_while_inside{0};
    std::string slow_got;
    std::thread slow_reader([&] {
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (driver().late_push_counts().found_a_call == found_before &&
               std::chrono::steady_clock::now() < give_up) {
            ::poll(nullptr, 0, 1);
        }
        found_inside = driver().late_push_counts().found_a_call > found_before;
        set_while_inside = driver().late_push_set();
        runs_while_inside = driver().late_push_counts().runs;
        slow_got = read_bytes(slow_client, slow_sent.size());
    });
    const std::string held_after = "held back after the wait";
    if (GetParam() == CallInside::SendElsewhere) {
        EXPECT_EQ(tcp_send(other, held_after, 10), 0);
    } else {
        EXPECT_EQ(status(slow).state, state_code(TcpState::Established));
    }
    const std::string other_got =
        GetParam() == CallInside::SendElsewhere ? read_bytes(other_client, held_after.size()) : "";
    slow_reader.join();
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (driver().late_push_counts().runs == runs_while_inside &&
           std::chrono::steady_clock::now() < give_up) {
        ::poll(nullptr, 0, 1);
    }

    EXPECT_TRUE(found_inside);
    EXPECT_FALSE(set_while_inside);
    EXPECT_GT(driver().late_push_counts().runs, runs_while_inside) << "set again by the call";
    EXPECT_EQ(slow_got.size(), slow_sent.size());
    EXPECT_TRUE(slow_got == slow_sent);
    if (GetParam() == CallInside::SendElsewhere) {
        EXPECT_EQ(other_got, held_after);
    }
    EXPECT_EQ(tcp_close(slow), 0);
    EXPECT_EQ(tcp_close(other), 0);
}

INSTANTIATE_TEST_SUITE_P(CallsInside, LatePushTest,
                         ::testing::Values(CallInside::SendElsewhere, CallInside::Status),
                         [](const ::testing::TestParamInfo<CallInside>& info) {
                             return info.param == CallInside::SendElsewhere ? "SendElsewhere"
                                                                            : "Status";
                         });

}  // namespace
}  // namespace netkern_test
