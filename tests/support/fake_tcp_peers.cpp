/*
 * Plays the driver's TCP functions over a map from handle to session, reading and setting the
 * caller's registers. An open or listen stores a session under a new handle, and the other
 * functions look it up by BX. Bytes move through two strings: sends append to sent, and receives
 * take from the front of waiting, which the test or its hooks fill. Status writes its record into
 * a block owned by the creator, overwritten at the next status.
 */
#include "tests/support/fake_tcp_peers.h"

#include <algorithm>

#include "driverapi/driver_interface.h"

namespace testing_support {

namespace {

namespace function = driverapi::function;
using driverapi::IpAddress;
using driverapi::Registers;

// Local ports handed out for opens that ask for any port.
constexpr uint16_t FIRST_EPHEMERAL_PORT = 49152;

constexpr uint8_t state_value(driverapi::TcpState state) {
    return static_cast<uint8_t>(state);
}

}  // namespace

// The pointer stays good while a hook adds sessions, since a std::map does not move its elements.
FakeTcpSession* FakeTcpPeers::open_session(uint16_t handle) {
    auto found = sessions_.find(handle);
    return found == sessions_.end() || found->second.closed ? nullptr : &found->second;
}

bool FakeTcpPeers::answer(Registers& regs) {
    const uint16_t ax = regs.ax;
    switch (ax) {
        // opens: BX local port, CX remote port, DI:SI address -> BX handle, AX local port
        case function::TCP_OPEN:
        case function::TCP_LISTEN: {
            // Built aside and stored only once on_open has let it through, so a refused call uses
            // up no handle and leaves AX and BX as they came.
            FakeTcpSession session;
            if (ax == function::TCP_LISTEN) {
                session.state = state_value(driverapi::TcpState::Listening);
            } else {
                session.state = state_value(driverapi::TcpState::Established);
                session.peer = IpAddress::from_words(regs.di, regs.si);
                session.peer_port = regs.cx;
            }
            if (on_open) {
                if (const uint8_t refused = on_open(regs, session); refused != 0) {
                    regs.set_dl(refused);
                    return true;
                }
            }
            const uint16_t handle = next_handle_++;
            // AX is worked out before BX becomes the handle. With BX 80 the port is 80; with BX 0,
            // handle 1 gives port 49153.
            regs.ax = regs.bx != 0 ? regs.bx : static_cast<uint16_t>(FIRST_EPHEMERAL_PORT + handle);
            regs.bx = handle;
            sessions_[handle] = std::move(session);
            break;
        }
        // close: BX handle -> the handle is known no more
        case function::TCP_CLOSE:
            // A closed or unknown handle is passed over and still answered DL 0, as in sends and
            // receives; status alone reports BadHandle.
            if (FakeTcpSession* session = open_session(regs.bx)) {
                session->closed = true;
            }
            break;
        // sends: BX, CX count, ES:DI data -> kept as the session's sent bytes
        case function::TCP_SEND:
        case function::TCP_SEND_PUSH:
            if (FakeTcpSession* session = open_session(regs.bx)) {
                const std::string data(pc::text_at({regs.es, regs.di}, regs.cx));
                session->sent += data;
                if (on_send) {
                    on_send(*session, data);
                }
            }
            break;
        // receives: BX, CX room, ES:DI buffer -> AX bytes stored from the waiting ones
        case function::TCP_RECEIVE:
        case function::TCP_RECEIVE_ALL: {
            regs.ax = 0;
            if (FakeTcpSession* session = open_session(regs.bx)) {
                // With 10 bytes waiting and CX 4, 4 go out, AX is 4 and 6 stay for the next
                // receive.
                const size_t count = std::min<size_t>(regs.cx, session->waiting.size());
                pc::write_text({regs.es, regs.di},
                               std::string_view(session->waiting).substr(0, count));
                session->waiting.erase(0, count);
                regs.ax = static_cast<uint16_t>(count);
            }
            break;
        }
        // status: BX -> DH state, AX waiting, ES:DI session record
        case function::TCP_STATUS: {
            const FakeTcpSession* session = open_session(regs.bx);
            if (session == nullptr) {
                regs.ax = 0;
                regs.set_dh(0);
                regs.set_dl(driverapi::dl_code(driverapi::ErrorCode::BadHandle));
                return true;
            }
            regs.set_dh(session->state);
            regs.ax = static_cast<uint16_t>(session->waiting.size());
            // Cleared first, so a field not set below reads 0 and nothing is left of an earlier
            // record.
            auto record = record_.bytes();
            std::fill(record.begin(), record.end(), std::byte{0});
            namespace layout = driverapi::session_record;
            const driverapi::FarPtr at = record_.address();
            pc::write32(at + layout::PEER_ADDRESS, session->peer.value());
            // High byte first.
            pc::write8(at + layout::PEER_PORT, static_cast<uint8_t>(session->peer_port >> 8));
            // Port 8080 is 0x1F90: 0x1F went into the first byte, 0x90 goes here.
            pc::write8(at + (layout::PEER_PORT + 1),
                       static_cast<uint8_t>(session->peer_port & 0xFF));
            regs.es = at.segment;
            regs.di = at.offset;
            break;
        }
        // The registers are left untouched, so that the caller can answer the function itself.
        default:
            return false;
    }
    regs.set_dl(0);
    return true;
}

}  // namespace testing_support
