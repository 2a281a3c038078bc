/*
 * Finds the resident driver behind a software interrupt and runs its functions by loading
 * registers, raising the interrupt and picking the results out of the same registers.
 * locate_driver has to succeed first: it stores the interrupt number that later calls raise and
 * the far pointer through which the information fields are read and written. The UDP and IP
 * wrappers differ in function number and open parameters, while shared helpers do the rest and
 * pass buffers through emulated conventional memory. One register set in the global state serves
 * every call, so results must be taken before the next one.
 */
#include "ping/driver_access.h"

#include <algorithm>
#include <cmath>

#include "driverapi/driver_interface.h"
#include "pc/bios.h"
#include "pc/dos_interrupt.h"
#include "pc/interrupts.h"
#include "pc/memory.h"
#include "pc/time_units.h"
#include "ping/output.h"
#include "ping/ping_program.h"
#include "ping/timing.h"

namespace ping {

namespace {

namespace function = driverapi::function;
namespace layout = driverapi::driver_info;

bool carries_signature(FarPtr handler) {
    for (size_t i = 0; i < driverapi::SIGNATURE.size(); ++i) {
        const FarPtr at = handler + static_cast<uint16_t>(driverapi::SIGNATURE_OFFSET + i);
        if (pc::read8(at) != static_cast<uint8_t>(driverapi::SIGNATURE[i])) {
            return false;
        }
    }
    return true;
}

// A 32-bit value at a far pointer as the CPU reads it: the address wraps at 1 MiB.
uint32_t read32_wrapping(FarPtr address) {
    uint32_t value = 0;
    // Each byte's address wraps on its own, so a value may straddle the end of memory: from linear
    // 0xFFFFE the bytes come from 0xFFFFE, 0xFFFFF, 0 and 1, least significant first.
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t linear = (address.linear() + i) % pc::MEMORY_SIZE;
        value |= uint32_t{pc::read8(FarPtr{static_cast<uint16_t>(linear >> 4),
                                           static_cast<uint16_t>(linear & 0xF)})}
                 << (8 * i);
    }
    return value;
}

// The address travels as SI:DI, high word in SI. This suits the open calls, which pass no buffer;
// a buffer call loads DI itself.
void set_address_registers(IpAddress address) {
    state.driver_registers.di = address.low_word();
    state.driver_registers.si = address.high_word();
}

// AH the function, AL 0, the driver's interrupt; DL is the session's last error.
bool call_driver(uint16_t ax, DriverSession* session = nullptr) {
    state.driver_registers.set_ah(function::number_of(ax));
    state.driver_registers.set_al(0);
    pc::int86(state.interrupt_number, state.driver_registers);
    // DL is read before anything else can raise the interrupt again. Without a session, as when
    // polling, the error shows only in the return value.
    const uint8_t error = state.driver_registers.dl();
    if (session != nullptr) {
        session->last_error = error;
    }
    return error == 0;
}

// A call with a buffer at ES:DI. The bytes live in a block of conventional memory for the
// length of the call, as a DOS program's buffers do; what the driver wrote comes back.
bool call_driver_with_buffer(uint16_t ax, std::span<const uint8_t> in, std::span<uint8_t> out,
                             DriverSession& session) {
    // The block has room for the larger side, since a send has no output and a receive passes the
    // same buffer as both.
    pc::MemoryBlock block(std::max(in.size(), out.size()));
    auto bytes = block.bytes();
    std::transform(in.begin(), in.end(), bytes.begin(),
                   [](uint8_t b) { return static_cast<std::byte>(b); });
    state.driver_registers.es = block.address().segment;
    state.driver_registers.di = block.address().offset;
    const bool ok = call_driver(ax, &session);
    // The copy back happens whether or not the call succeeded. As a receive also copied its buffer
    // in, bytes the driver leaves alone return unchanged.
    std::transform(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(out.size()),
                   out.begin(), [](std::byte b) { return static_cast<uint8_t>(b); });
    return ok;
}

bool datagram_open(uint16_t ax, DriverSession& session) {
    const bool ok = call_driver(ax, &session);
    // Kept also when the open fails.
    session.handle = state.driver_registers.bx;
    return ok;
}

// BX must be reloaded from the session, because calls made since the open may have left another
// value there.
void datagram_close(uint16_t ax, DriverSession& session) {
    state.driver_registers.bx = session.handle;
    call_driver(ax, &session);
}

bool datagram_receive(uint16_t ax, std::span<uint8_t> buffer, double wait_s, uint16_t& count,
                      uint16_t& extra1, uint16_t& extra2, DriverSession& session) {
    state.driver_registers.bx = session.handle;
    // CX holds 16 bits, so a buffer has to be shorter than 65536 bytes for its size to arrive
    // whole.
    state.driver_registers.cx = static_cast<uint16_t>(buffer.size());
    state.driver_registers.dx = wait_ticks(wait_s);
    const bool ok = call_driver_with_buffer(ax, buffer, buffer, session);
    // AX carried the function number in and brings the count out. The three results are filled on
    // failure too, so callers check the return value first.
    count = state.driver_registers.ax;
    extra1 = state.driver_registers.bp;
    extra2 = state.driver_registers.si;
    return ok;
}

bool datagram_send(uint16_t ax, std::span<const uint8_t> data, uint16_t extra1, uint16_t extra2,
                   DriverSession& session) {
    state.driver_registers.bx = session.handle;
    state.driver_registers.cx = static_cast<uint16_t>(data.size());
    // BP and SI are the same registers from which a receive takes extra1 and extra2.
    state.driver_registers.bp = extra1;
    state.driver_registers.si = extra2;
    return call_driver_with_buffer(ax, data, {}, session);
}

// The offset counts from the block that locate_driver found, so none of the info functions may run
// before it has returned true.
FarPtr info_field(size_t offset) {
    return state.current_driver_info + static_cast<uint16_t>(offset);
}

}  // namespace

bool locate_driver() {
    bool found = false;
    for (int v = driverapi::FIRST_DRIVER_VECTOR; v <= driverapi::LAST_DRIVER_VECTOR && !found;
         ++v) {
        const FarPtr handler = pc::dos_get_vector(static_cast<uint8_t>(v));
        if (handler.is_null() || !carries_signature(handler)) {
            continue;
        }
        // The number is stored before the driver has answered, because the information call below
        // needs it. If that call is refused the scan goes on, so the number is settled only when
        // this function returns true.
        state.interrupt_number = static_cast<uint8_t>(v);
        state.driver_registers.ax = function::INFORMATION;
        pc::int86(state.interrupt_number, state.driver_registers);
        // This call reports success in AL, unlike the wrappers' calls, which are judged by DL;
        // hence it does not go through call_driver.
        if (state.driver_registers.al() == 0) {
            state.current_driver_info = {state.driver_registers.es, state.driver_registers.di};
            found = true;
        }
    }
    if (!found) {
        write_line(TCP_NOT_LOADED);
    }
    return found;
}

uint16_t wait_ticks(double seconds) {
    // For example, 4 s is 72.8 ticks and gives 73. The result must fit 16 bits, which limits the
    // wait to about 3600 s.
    return static_cast<uint16_t>(std::lround(seconds * pc::ROUNDED_TICKS_PER_SECOND));
}

void poll_driver() {
    call_driver(function::POLL);
}

bool udpopen(IpAddress address, uint16_t local_port, uint16_t remote_port, DriverSession& session) {
    state.driver_registers.bx = local_port;
    state.driver_registers.cx = remote_port;
    set_address_registers(address);
    return datagram_open(function::UDP_OPEN, session);
}

void udpclose(DriverSession& session) {
    datagram_close(function::UDP_CLOSE, session);
}

bool udpreceive(std::span<uint8_t> buffer, double wait_s, uint16_t& count, uint16_t& extra1,
                uint16_t& extra2, DriverSession& session) {
    return datagram_receive(function::UDP_RECEIVE, buffer, wait_s, count, extra1, extra2, session);
}

bool udpsend(std::span<const uint8_t> data, uint16_t extra1, uint16_t extra2,
             DriverSession& session) {
    return datagram_send(function::UDP_SEND, data, extra1, extra2, session);
}

bool ipopen(IpAddress address, uint8_t protocol, DriverSession& session) {
    // Widening the protocol to 16 bits clears BH, so nothing of an earlier call remains in the
    // upper half.
    state.driver_registers.bx = protocol;
    set_address_registers(address);
    return datagram_open(function::IP_OPEN, session);
}

void ipclose(DriverSession& session) {
    datagram_close(function::IP_CLOSE, session);
}

bool ipreceive(std::span<uint8_t> buffer, double wait_s, uint16_t& count, uint16_t& extra1,
               uint16_t& extra2, DriverSession& session) {
    return datagram_receive(function::IP_RECEIVE, buffer, wait_s, count, extra1, extra2, session);
}

bool ipsend(std::span<const uint8_t> data, uint16_t extra1, uint16_t extra2,
            DriverSession& session) {
    return datagram_send(function::IP_SEND, data, extra1, extra2, session);
}

void ipstatus(DriverSession& session) {
    state.driver_registers.bx = session.handle;
    call_driver(function::IP_STATUS, &session);
    // The status block is the driver's own memory, so its values are copied into the session here.
    // They are taken even when the call reports an error, which then shows in last_error.
    const FarPtr block{state.driver_registers.es, state.driver_registers.di};
    session.first_status = read32_wrapping(block);
    session.second_status = read32_wrapping(block + 4);
    session.pending_count = state.driver_registers.ax;
}

uint16_t ip_pending(DriverSession& session) {
    ipstatus(session);
    return session.pending_count;
}

IpAddress info_address(size_t offset) {
    return IpAddress(pc::read32(info_field(offset)));
}

void set_info_address(size_t offset, IpAddress address) {
    pc::write32(info_field(offset), address.value());
}

uint16_t info_word(size_t offset) {
    return pc::read16(info_field(offset));
}

void set_info_word(size_t offset, uint16_t value) {
    pc::write16(info_field(offset), value);
}

std::string info_domain_list() {
    // The list is stored as one length byte followed by that many characters, without a
    // terminator.
    const uint8_t length = pc::read8(info_field(layout::DOMAIN_LIST));
    return std::string(pc::text_at(info_field(layout::DOMAIN_LIST + 1), length));
}

void set_info_domain_list(std::string_view list) {
    // Cutting comes before the length byte is written, so that the byte and the text agree and the
    // text stays inside its field.
    list = list.substr(0, layout::DOMAIN_LIST_MAX);
    pc::write8(info_field(layout::DOMAIN_LIST), static_cast<uint8_t>(list.size()));
    pc::write_text(info_field(layout::DOMAIN_LIST + 1), list);
}

}  // namespace ping
