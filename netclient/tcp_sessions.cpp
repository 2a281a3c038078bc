/*
 * Runs TCP connections through the resident driver for callers that know them by small connection
 * numbers. An open or listen stores the driver's handle and the wait limit in the slot of that
 * number, and the later calls take both from there, so one of the two has to come first. A bad
 * number or buffer size is answered with an error code before the driver is called; otherwise the
 * result is the driver's DL, 0 for success.
 */
#include "netclient/tcp_sessions.h"

#include <algorithm>
#include <limits>

#include "driverapi/driver_interface.h"
#include "netclient/driver_call.h"
#include "netclient/driver_discovery.h"
#include "pc/memory.h"

namespace netclient {
// Indexed by connection number. Opening on a number already in use overwrites its slot, and the
// earlier handle is then no longer reachable through it.
std::array<SessionSlot, CONNECTION_COUNT> session_slots{};
}  // namespace netclient

using driverapi::error_value;
using driverapi::ErrorCode;
using driverapi::FarPtr;
using driverapi::IpAddress;
using driverapi::Registers;
using netclient::session_slots;
using netclient::SessionSlot;

namespace {

namespace function = driverapi::function;

// Must pass before slot_of is used: the cast there would turn -1 into a huge index.
bool valid_connection(int16_t connection) {
    return connection >= 0 && connection < CONNECTION_COUNT;
}

SessionSlot& slot_of(int16_t connection) {
    return session_slots[static_cast<size_t>(connection)];
}

// Keeps the bit pattern for a 16-bit register, so -1 goes out as 0xFFFF.
uint16_t word(int16_t value) {
    return static_cast<uint16_t>(value);
}

// Active and passive opens: the slot takes the handle and the wait limit, success or not.
uint16_t open_session(uint16_t ax, int16_t connection, uint16_t& local_port,
                      IpAddress remote_address, uint16_t remote_port, int16_t wait_limit_s) {
    if (!valid_connection(connection)) {
        return error_value(ErrorCode::BadConnectionNumber);
    }
    Registers regs;
    regs.ax = ax;
    regs.bx = local_port;
    regs.cx = remote_port;
    regs.di = remote_address.low_word();
    regs.si = remote_address.high_word();
    regs.dx = word(wait_limit_s);
    call_driver(regs);
    local_port = regs.ax;
    // Both fields are replaced together, so a failed open also discards what the slot held before.
    slot_of(connection) = {regs.bx, wait_limit_s};
    return regs.dl();
}

uint16_t send_data(uint16_t ax, int16_t connection, std::string_view data) {
    if (!valid_connection(connection)) {
        return error_value(ErrorCode::BadConnectionNumber);
    }
    // An empty send is refused as well as an oversized one, and in both cases the driver sees
    // nothing.
    if (data.empty() || data.size() > driverapi::MAX_TRANSFER) {
        return error_value(ErrorCode::BufferSizeError);
    }
    const SessionSlot& slot = slot_of(connection);
    Registers regs;
    regs.ax = ax;
    regs.bx = slot.handle;
    regs.cx = static_cast<uint16_t>(data.size());
    regs.dx = word(slot.wait_limit_s);
    call_driver_with_data(regs, data);
    return regs.dl();
}

// The buffer's size on entry is the room offered, and on return it is the number of bytes
// received. With 512 bytes, a maximum of 100 and AX = 40, CX is 100 and the string ends up 40
// long. A caller that reuses the string must resize it first, since an empty one is refused.
// Failed checks leave it untouched, but a driver error still cuts it to AX.
uint16_t receive_data(uint16_t ax, int16_t connection, size_t maximum_count, std::string& buffer) {
    if (!valid_connection(connection)) {
        return error_value(ErrorCode::BadConnectionNumber);
    }
    // CX carries the room, so a count beyond 16 bits cannot be asked for.
    if (buffer.empty() || maximum_count == 0 || maximum_count > buffer.size() ||
        maximum_count > std::numeric_limits<uint16_t>::max()) {
        return error_value(ErrorCode::BufferSizeError);
    }
    const SessionSlot& slot = slot_of(connection);
    Registers regs;
    regs.ax = ax;
    regs.bx = slot.handle;
    regs.cx = static_cast<uint16_t>(maximum_count);
    regs.dx = word(slot.wait_limit_s);
    call_driver_with_buffer(regs, buffer);
    // Cut, never grown: AX beyond the buffer would be a driver fault.
    buffer.resize(std::min<size_t>(regs.ax, buffer.size()));
    return regs.dl();
}

}  // namespace

uint16_t tcpopen(int16_t connection, uint16_t& local_port, IpAddress remote_address,
                 uint16_t remote_port, int16_t wait_limit_s) {
    return open_session(function::TCP_OPEN, connection, local_port, remote_address, remote_port,
                        wait_limit_s);
}

uint16_t tcplisten(int16_t connection, uint16_t& local_port, int16_t wait_limit_s) {
    // A passive open names no peer, so the remote address and port go out as zero.
    return open_session(function::TCP_LISTEN, connection, local_port, IpAddress{}, 0, wait_limit_s);
}

uint16_t tcpclose(int16_t connection) {
    if (!valid_connection(connection)) {
        return error_value(ErrorCode::BadConnectionNumber);
    }
    const SessionSlot& slot = slot_of(connection);
    int16_t wait_limit_s = slot.wait_limit_s;
    // A short limit has the minimum added to it and is not just raised to it: 0 becomes the
    // minimum itself, 1 becomes one second more. Only this local copy changes; the slot keeps its
    // limit.
    if (wait_limit_s < CLOSE_WAIT_MINIMUM_S) {
        wait_limit_s = static_cast<int16_t>(wait_limit_s + CLOSE_WAIT_MINIMUM_S);
    }
    Registers regs;
    regs.ax = function::TCP_CLOSE;
    regs.bx = slot.handle;
    regs.dx = word(wait_limit_s);
    call_driver(regs);
    return regs.dl();
}

uint16_t tcpsend(int16_t connection, std::string_view data) {
    return send_data(function::TCP_SEND, connection, data);
}

uint16_t tcpsendpush(int16_t connection, std::string_view data) {
    return send_data(function::TCP_SEND_PUSH, connection, data);
}

uint16_t tcpreceive(int16_t connection, uint16_t maximum_count, std::string& buffer) {
    return receive_data(function::TCP_RECEIVE, connection, maximum_count, buffer);
}

uint16_t tcpreceiveall(int16_t connection, std::string& buffer) {
    // The whole buffer is offered as room, so a string of 65536 bytes or more is refused because
    // CX could not hold its size.
    return receive_data(function::TCP_RECEIVE_ALL, connection, buffer.size(), buffer);
}

uint16_t tcpstatus(int16_t connection, uint8_t& state, uint16_t& bytes_waiting, uint16_t& cx_value,
                   IpAddress& peer_address, uint16_t& peer_port) {
    if (!valid_connection(connection)) {
        return error_value(ErrorCode::BadConnectionNumber);
    }
    Registers regs;
    regs.ax = function::TCP_STATUS;
    regs.bx = slot_of(connection).handle;
    call_driver(regs);
    // These three outputs are overwritten even on failure, whereas the peer's address and port
    // then keep the caller's values.
    state = regs.dh();
    bytes_waiting = regs.ax;
    cx_value = regs.cx;
    // Only a successful call hands back a session record.
    if (regs.dl() == 0) {
        FarPtr record{regs.es, regs.di};
        namespace layout = driverapi::session_record;
        peer_address = IpAddress(pc::read32(record + layout::PEER_ADDRESS));
        // Stored high byte first.
        uint16_t stored = pc::read16(record + layout::PEER_PORT);
        // Port 80 is stored as the bytes 00 50, reads as 0x5000 and is swapped to 0x0050.
        peer_port = static_cast<uint16_t>((stored >> 8) | (stored << 8));
    }
    return regs.dl();
}

// Forgets handles and limits without calling the driver, so connections still open there are not
// closed by this.
void reset_session_slots() {
    session_slots.fill(SessionSlot{});
}
