#pragma once
// The scripted stand-in for the resident driver that the programs' unit tests use. It installs
// at any vector with the driver's signature (or a wrong one), records every call's registers,
// and answers each function as the test scripts it.
//
// Unscripted functions get plain answers: information AL 0 and ES:DI the info block; critical
// flag ES:DI the flag byte; the TCP functions what its FakeTcpPeers answer; UDP and raw IP opens
// a fresh handle (never 0) in BX and the local port in AX; the other functions DL 0; an AX the
// driver does not know DL TCP_BadCall.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driverapi/driver_interface.h"
#include "driverapi/ip_address.h"
#include "driverapi/registers.h"
#include "pc/interrupts.h"
#include "pc/memory.h"
#include "tests/support/fake_tcp_peers.h"

namespace testing_support {

using driverapi::FarPtr;
using driverapi::IpAddress;
using driverapi::Registers;

// One scripted answer: registers to set (only those given), DL, bytes to put at ES:DI.
struct Answer {
    std::optional<uint16_t> ax{}, bx{}, cx{}, dx{}, si{}, di{}, bp{};
    uint8_t dl = 0;
    std::optional<uint8_t> dh{};
    // Bytes written at the caller's ES:DI (receives) before returning, at most CX of them when
    // CX is nonzero. AX, when not given, becomes the number written.
    std::string bytes_to_buffer{};
    // Points ES:DI at the stand-in's own record (status calls) after filling it with these.
    std::optional<std::string> record{};
};

struct RecordedCall {
    Registers in;
    // The bytes at the caller's ES:DI when the call came, CX bytes of them (sends, and the
    // room handed to receives). Empty when ES:DI is null.
    std::string buffer_in;
    // The registers the call returned with.
    Registers out;
    // How many times the caller had read the critical flag when the call came.
    int critical_flag_reads = 0;
};

class StandinDriver {
  public:
    explicit StandinDriver(uint8_t vector = driverapi::DEFAULT_DRIVER_VECTOR,
                           std::string_view signature = driverapi::SIGNATURE);
    ~StandinDriver();
    StandinDriver(const StandinDriver&) = delete;
    StandinDriver& operator=(const StandinDriver&) = delete;

    uint8_t vector() const { return vector_; }
    FarPtr info_block() const { return info_.address(); }
    FarPtr critical_flag() const { return flag_.address(); }
    std::span<std::byte> info_bytes() const { return info_.bytes(); }
    // Writes a 32-bit field (an address) of the information block.
    void set_info_address(size_t offset, IpAddress address);

    // Scripts the answers to one AX value, taken in order; the last one repeats until another
    // is scripted.
    void script(uint16_t ax, Answer answer);
    // A function of the test's own for one AX value (it sees and sets the registers).
    void on_call(uint16_t ax, std::function<void(Registers&)> handler);
    // The plain answer to a call, for a test's function that wants it too.
    void default_answer(Registers& regs);

    // The critical flag reads nonzero for this many reads by the caller (a read watch on it);
    // on_held_read runs at each of those reads.
    //
    // The PC watches one byte at a time: the flag of the stand-in made last, or last told to
    // hold its flag. Only that stand-in counts reads and holds its flag; one that goes leaves
    // another's watch in place.
    void hold_critical_flag(int reads, std::function<void()> on_held_read = {});
    // Reads of the critical flag since the stand-in was installed.
    int critical_flag_reads() const { return flag_reads_; }

    const std::vector<RecordedCall>& calls() const { return calls_; }
    std::vector<RecordedCall> calls_of(uint16_t ax) const;
    void clear_calls() { calls_.clear(); }

    // The sessions behind the default TCP answers, and their peers.
    FakeTcpPeers& tcp() { return tcp_; }

  private:
    void handle(Registers& regs);
    void apply(const Answer& answer, Registers& regs);
    void on_flag_read();
    void watch_flag();
    void fresh_handle(Registers& regs);

    uint8_t vector_;
    pc::MemoryBlock info_;
    pc::MemoryBlock flag_;
    pc::MemoryBlock record_;
    std::optional<pc::HookedVector> hook_;
    struct Script {
        std::deque<Answer> answers;
        bool last_given = false;  // the one left has answered already
    };
    std::map<uint16_t, Script> scripts_;
    std::map<uint16_t, std::function<void(Registers&)>> handlers_;
    std::vector<RecordedCall> calls_;
    int held_reads_ = 0;
    int flag_reads_ = 0;
    std::function<void()> on_held_read_;
    FakeTcpPeers tcp_{record_};
    uint16_t next_handle_ = 1;  // of datagram sessions
};

}  // namespace testing_support
