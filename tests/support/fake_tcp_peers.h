#pragma once
// The far ends of the TCP sessions behind the stand-in driver, answering the driver's TCP
// functions as the resident driver would: opens and listens hand out handles, status gives a
// session's state, waiting count and peer, receives take what the peer sent, sends keep what the
// program sent. A test sets a session's state and bytes, and says how its peers behave through
// the two hooks.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "driverapi/ip_address.h"
#include "driverapi/registers.h"
#include "pc/memory.h"

namespace testing_support {

struct FakeTcpSession {
    uint8_t state = 0;    // a driverapi::TcpState value, as TCP status gives it in DH
    std::string waiting;  // bytes the peer sent that the program has not read
    std::string sent;     // bytes the program sent to the peer
    driverapi::IpAddress peer;
    uint16_t peer_port = 0;
    bool closed = false;  // kept for the test to look at; the driver knows the handle no more
};

class FakeTcpPeers {
  public:
    // TCP status points ES:DI at this block, the session record, after filling it.
    explicit FakeTcpPeers(const pc::MemoryBlock& record) : record_(record) {}

    // Runs at each open and listen with the call's registers as they came and the session made
    // for it (an open's peer and state Established, a listen's state Listening), which it may
    // change. A nonzero result refuses the call with that DL: no handle, no session.
    std::function<uint8_t(const driverapi::Registers& call, FakeTcpSession& session)> on_open;
    // Runs at each send with the session and the bytes, after they were added to its sent ones.
    std::function<void(FakeTcpSession& session, std::string_view data)> on_send;

    // Handles are numbered from 1 unless a test asks for another first number.
    void number_handles_from(uint16_t first_handle) { next_handle_ = first_handle; }

    // Answers AX when it is a TCP function, as the driver would; false for any other function.
    bool answer(driverapi::Registers& regs);

    // The session of this handle, made (in state 0) when there is none.
    FakeTcpSession& session(uint16_t handle) { return sessions_[handle]; }

  private:
    // An open session of the handle, or none: unknown and closed handles alike.
    FakeTcpSession* open_session(uint16_t handle);

    std::map<uint16_t, FakeTcpSession> sessions_;
    uint16_t next_handle_ = 1;
    const pc::MemoryBlock& record_;
};

}  // namespace testing_support
