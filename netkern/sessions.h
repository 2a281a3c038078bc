#pragma once
// What TCP, UDP and raw IP sessions share: the one handle space, and the results the driver's
// services give back.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "driverapi/driver_interface.h"
#include "driverapi/far_pointer.h"
#include "netkern/resident_memory.h"

namespace netkern {

using driverapi::ErrorCode;
using driverapi::TcpState;
using WaitLimit = std::chrono::milliseconds;

// A handle and the resident slot (session record, status block) that goes with it.
struct SessionId {
    uint16_t handle = 0;
    size_t slot = 0;
};

// Handles are never 0. They count up, so a handle that was closed does not name the next
// session at once; a handle still open is never handed out twice.
class HandleSpace {
  public:
    // Empty when MAX_SESSIONS are open.
    std::optional<SessionId> allocate();
    void release(SessionId id);

  private:
    std::bitset<MAX_SESSIONS> slots_in_use_;
    std::bitset<65536> handles_in_use_;
    uint16_t last_handle_ = 0;
};

// A new session under a fresh handle in a stack's table, its id set; null when every handle
// is in use. The stack fills in the rest.
template <typename Session>
Session* new_session(HandleSpace& handles, std::map<uint16_t, Session>& sessions) {
    auto id = handles.allocate();
    if (!id) {
        return nullptr;
    }
    Session& session = sessions[id->handle];
    session.id = *id;
    return &session;
}

struct OpenResult {
    ErrorCode error = ErrorCode::NoError;
    uint16_t handle = 0;
    uint16_t local_port = 0;
};

struct TransferResult {
    ErrorCode error = ErrorCode::NoError;
    uint16_t count = 0;
};

struct TcpStatusResult {
    ErrorCode error = ErrorCode::NoError;
    TcpState state = TcpState::Ended;
    uint16_t bytes_waiting = 0;
    uint16_t unacknowledged = 0;  // bytes sent and not yet acknowledged by the peer
    FarPtr record;

    static TcpStatusResult failure(ErrorCode error) {
        TcpStatusResult result;
        result.error = error;
        return result;
    }
};

struct DatagramStatusResult {
    ErrorCode error = ErrorCode::NoError;
    uint16_t next_size = 0;  // size of the datagram waiting, 0 for none
    uint16_t queued = 0;     // datagrams waiting
    FarPtr block;

    static DatagramStatusResult failure(ErrorCode error) {
        DatagramStatusResult result;
        result.error = error;
        return result;
    }
};

// Receive forms: what is there, or a full buffer.
enum class ReceiveMode {
    Available,  // returns what is there, waiting up to the limit only when nothing is
    Fill,       // waits until the room is full, the peer has ended, or the limit passes
};

inline uint16_t clamp_word(size_t value) {
    return value > 0xFFFF ? uint16_t{0xFFFF} : static_cast<uint16_t>(value);
}

}  // namespace netkern
