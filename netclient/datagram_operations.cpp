/*
 * Turns UDP and raw IP operations into register calls to the resident driver. Each public function
 * picks its group and passes its arguments to a shared helper, which loads the registers, calls
 * the driver and copies the results back out of them. The return value is the driver's DL, where 0
 * means success. No state is kept here, so the caller holds the handle an open gave and passes it
 * to the later calls.
 */
#include "netclient/datagram_operations.h"

#include "netclient/driver_call.h"
#include "netclient/driver_discovery.h"
#include "pc/memory.h"

using driverapi::FarPtr;
using driverapi::IpAddress;
using driverapi::Registers;
using netclient::DatagramStatusBlock;

namespace {

// The UDP and raw IP groups share one register contract; only AH differs.
enum class Group : uint8_t {
    Udp = 0x20,
    Ip = 0x30,
};

enum class Operation : uint8_t {
    Open = 0,
    Close = 1,
    Receive = 2,
    Send = 3,
    Status = 4,
};

// The wait limit of a receive, in clock ticks.
constexpr uint16_t RECEIVE_WAIT_TICKS = 1536;

// AH is the sum of both enums: a raw IP send gives 0x30 + 3 = 0x33. The group values leave the low
// four bits free, so no two sums collide while operations stay below 16.
Registers registers_for(Group group, Operation operation, uint16_t bx) {
    Registers regs;
    regs.set_ah(
        static_cast<uint8_t>(static_cast<uint8_t>(group) + static_cast<uint8_t>(operation)));
    regs.set_al(0);
    regs.bx = bx;
    return regs;
}

// The handle and AX are stored even when the driver refuses the open, so a caller must go by the
// result and not by a changed handle.
uint16_t open(Group group, uint16_t& handle, uint16_t bx, uint16_t cx, IpAddress remote_address,
              uint16_t& ax_out) {
    Registers regs = registers_for(group, Operation::Open, bx);
    regs.cx = cx;
    regs.dx = 0;
    regs.di = remote_address.low_word();
    regs.si = remote_address.high_word();
    call_driver(regs);
    handle = regs.bx;
    ax_out = regs.ax;
    return regs.dl();
}

uint16_t close(Group group, uint16_t handle) {
    Registers regs = registers_for(group, Operation::Close, handle);
    call_driver(regs);
    return regs.dl();
}

uint16_t receive(Group group, uint16_t handle, std::string& buffer, uint16_t& count,
                 uint16_t& bp_word, uint16_t& si_word) {
    // The driver gets a block of the string's own size, so the string must have its full length
    // before the call.
    buffer.assign(driverapi::MAX_TRANSFER, ' ');
    Registers regs = registers_for(group, Operation::Receive, handle);
    regs.cx = static_cast<uint16_t>(driverapi::MAX_TRANSFER);
    regs.dx = RECEIVE_WAIT_TICKS;
    call_driver_with_buffer(regs, buffer);
    // AX is passed on as it came and the string is not cut to it; resolve_host therefore bounds
    // the count by the buffer's size before reading.
    count = regs.ax;
    bp_word = regs.bp;
    si_word = regs.si;
    return regs.dl();
}

uint16_t send(Group group, uint16_t handle, std::string_view data, uint16_t& ax_value,
              uint16_t bp_word, uint16_t si_word) {
    Registers regs = registers_for(group, Operation::Send, handle);
    regs.cx = static_cast<uint16_t>(data.size());
    regs.bp = bp_word;
    regs.si = si_word;
    call_driver_with_data(regs, data);
    ax_value = regs.ax;
    return regs.dl();
}

uint16_t status(Group group, uint16_t handle, uint16_t& count, uint16_t& cx_value,
                DatagramStatusBlock& status_block) {
    Registers regs = registers_for(group, Operation::Status, handle);
    call_driver(regs);
    // AX and CX are handed over whatever the result, while on failure the status block keeps the
    // bytes the caller had in it.
    count = regs.ax;
    cx_value = regs.cx;
    // A failed call hands back no block.
    if (regs.dl() == 0) {
        // ES:DI points at the block in the driver's memory; copying it gives the caller bytes that
        // later driver calls do not change.
        const FarPtr block{regs.es, regs.di};
        for (size_t i = 0; i < status_block.size(); ++i) {
            status_block[i] = pc::read8(block + static_cast<uint16_t>(i));
        }
    }
    return regs.dl();
}

}  // namespace

uint16_t udpopen(uint16_t& handle, uint16_t& local_port, IpAddress remote_address,
                 uint16_t remote_port) {
    // local_port serves twice: its value is copied for BX before the call, then the reference
    // receives AX.
    return open(Group::Udp, handle, local_port, remote_port, remote_address, local_port);
}

uint16_t udpclose(uint16_t handle) {
    return close(Group::Udp, handle);
}

uint16_t udpreceive(uint16_t handle, std::string& buffer, uint16_t& count, uint16_t& bp_word,
                    uint16_t& si_word) {
    return receive(Group::Udp, handle, buffer, count, bp_word, si_word);
}

uint16_t udpsend(uint16_t handle, std::string_view data, uint16_t& ax_value, uint16_t bp_word,
                 uint16_t si_word) {
    return send(Group::Udp, handle, data, ax_value, bp_word, si_word);
}

uint16_t udpstatus(uint16_t handle, uint16_t& count, uint16_t& cx_value,
                   DatagramStatusBlock& status_block) {
    return status(Group::Udp, handle, count, cx_value, status_block);
}

uint16_t ipopen(uint16_t& handle, uint16_t protocol, IpAddress remote_address) {
    uint16_t ignored_ax = 0;
    // BX carries the protocol here, and CX, the remote port in a UDP open, is 0.
    return open(Group::Ip, handle, protocol, 0, remote_address, ignored_ax);
}

uint16_t ipclose(uint16_t handle) {
    return close(Group::Ip, handle);
}

uint16_t ipreceive(uint16_t handle, std::string& buffer, uint16_t& count, uint16_t& bp_word,
                   uint16_t& si_word) {
    return receive(Group::Ip, handle, buffer, count, bp_word, si_word);
}

uint16_t ipsend(uint16_t handle, std::string_view data, uint16_t& ax_value, uint16_t bp_word,
                uint16_t si_word) {
    return send(Group::Ip, handle, data, ax_value, bp_word, si_word);
}

uint16_t ipstatus(uint16_t handle, uint16_t& count, uint16_t& cx_value,
                  DatagramStatusBlock& status_block) {
    return status(Group::Ip, handle, count, cx_value, status_block);
}
