#pragma once
// The scripted stand-in for the resident driver that the programs' unit tests use. It installs
// at any vector with the driver's signature (or a wrong one), records every call's registers,
// and answers each function as the test scripts it.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driverapi/driver_interface.h"
#include "driverapi/registers.h"
#include "pc/interrupts.h"
#include "pc/memory.h"

namespace testing_support {

using driverapi::FarPtr;
using driverapi::Registers;

// One scripted answer: registers to set (only those given), DL, bytes to put at ES:DI.
struct Answer {
    std::optional<uint16_t> ax, bx, cx, dx, si, di, bp;
    uint8_t dl = 0;
    std::optional<uint8_t> dh;
    // Bytes written at the caller's ES:DI (receives) before returning.
    std::string bytes_to_buffer;
    // Points ES:DI at the stand-in's own record (status calls) after filling it with these.
    std::optional<std::string> record;
};

struct RecordedCall {
    Registers in;
    // The bytes at the caller's ES:DI when the call came, CX bytes of them (sends).
    std::string buffer_in;
};

class StandinDriver {
public:
    explicit StandinDriver(uint8_t vector = driverapi::DEFAULT_DRIVER_VECTOR,
                           std::string_view signature = driverapi::SIGNATURE);
    ~StandinDriver();

    uint8_t vector() const { return vector_; }
    FarPtr info_block() const { return info_.address(); }
    FarPtr critical_flag() const { return flag_.address(); }
    std::span<std::byte> info_bytes() const { return info_.bytes(); }

    // Scripts the answers to one AX value, taken in order; the last one repeats.
    void script(uint16_t ax, Answer answer);
    // A function of the test's own for one AX value (it sees and sets the registers).
    void on_call(uint16_t ax, std::function<void(Registers&)> handler);
    // The critical flag reads nonzero for this many reads by the caller (a read watch on it).
    void hold_critical_flag(int reads);

    const std::vector<RecordedCall>& calls() const { return calls_; }
    std::vector<RecordedCall> calls_of(uint16_t ax) const;
    void clear_calls() { calls_.clear(); }

    // Per-handle TCP state the default status answer gives (DH), bytes waiting (AX).
    void set_tcp_state(uint16_t handle, uint8_t state, uint16_t bytes_waiting = 0);

private:
    void handle(Registers& regs);

    uint8_t vector_;
    pc::MemoryBlock info_;
    pc::MemoryBlock flag_;
    pc::MemoryBlock record_;
    std::optional<pc::HookedVector> hook_;
    std::map<uint16_t, std::deque<Answer>> scripts_;
    std::map<uint16_t, std::function<void(Registers&)>> handlers_;
    std::vector<RecordedCall> calls_;
    int critical_reads_ = 0;
    std::map<uint16_t, std::pair<uint8_t, uint16_t>> tcp_states_;
};

}  // namespace testing_support
