#pragma once
// A name server behind the stand-in driver: each UDP send is a query, and the datagrams the test
// makes of it wait in turn, as the driver would queue them, for UDP status (AX the next one's
// size) and receive (cut to the room, with DL TCP_BufferOverflow; nothing waiting, DL
// TCP_Timeout). A new query finds only its own replies waiting: every lookup has a session of
// its own.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/standin_driver.h"

namespace testing_support {

class FakeNameServer {
  public:
    // The datagrams that answer a query, in the order they come (none: no answer).
    using Replies = std::function<std::vector<std::string>(const std::string& query)>;

    // Answers the stand-in's UDP send, status and receive from now on.
    FakeNameServer(StandinDriver& standin, Replies replies);
    FakeNameServer(const FakeNameServer&) = delete;
    FakeNameServer& operator=(const FakeNameServer&) = delete;

    // Takes the three calls back, after a test gave one of them an answer of its own.
    void install();

    std::vector<std::string> asked;  // the names of the queries, in order
    std::string last_query;
    std::deque<std::string> waiting;
    // Runs at each receive before it is answered.
    std::function<void()> before_receive;

  private:
    StandinDriver& standin_;
    Replies replies_;
};

}  // namespace testing_support
