#pragma once
// Software interrupts: the vector table, native handlers behind ROM stubs, and dispatch.
//
// A vector holds a far address. A native handler (BIOS, DOS, the resident driver, a test's
// stand-in) owns a stub slot in the ROM area; calling a vector runs the handler whose stub
// address the vector holds. The stub bytes are real memory: a handler can put data there
// (the driver's signature at offset 3).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "driverapi/far_pointer.h"
#include "driverapi/registers.h"

namespace pc {

using driverapi::FarPtr;
using driverapi::Registers;

using InterruptHandler = std::function<void(Registers&)>;

// Reads and writes of the vector table; safe from the timer thread too.
FarPtr get_vector(uint8_t vector);
void set_vector(uint8_t vector, FarPtr handler);

// Calls the interrupt through the address its vector holds, as INT n does. A vector that holds
// no native handler's stub acts as IRET: registers come back unchanged.
void int86(uint8_t vector, Registers& regs);

// Runs the handler at a far address: how a handler chains to the one that was there before it.
// An address without a native handler returns at once.
void call_far(FarPtr handler, Registers& regs);

// A native handler with its own stub slot in the ROM area. The slot is freed when it goes.
class NativeHandler {
  public:
    // Throws std::runtime_error when every stub slot is taken.
    NativeHandler(std::string_view description, InterruptHandler handler);
    ~NativeHandler();
    NativeHandler(const NativeHandler&) = delete;
    NativeHandler& operator=(const NativeHandler&) = delete;

    FarPtr address() const { return address_; }
    // The stub's bytes in memory (the slot size).
    std::span<std::byte> stub_bytes() const;
    const std::string& description() const { return description_; }

  private:
    FarPtr address_{};
    std::string description_;
    // Tells this handler's slot from a later one's after reset_native_handlers reused it.
    uint64_t serial_ = 0;
};

// A native handler installed at a vector. It remembers the previous handler (for chaining)
// and on destruction puts it back, but only if the vector still points at this handler.
class HookedVector {
  public:
    HookedVector(uint8_t vector, std::string_view description, InterruptHandler handler);
    ~HookedVector();
    HookedVector(const HookedVector&) = delete;
    HookedVector& operator=(const HookedVector&) = delete;

    uint8_t vector() const { return vector_; }
    FarPtr previous() const { return previous_; }
    FarPtr address() const { return stub_.address(); }
    std::span<std::byte> stub_bytes() const { return stub_.stub_bytes(); }
    // Runs the previous handler with these registers.
    void chain(Registers& regs) const { call_far(previous_, regs); }

  private:
    uint8_t vector_;
    NativeHandler stub_;
    FarPtr previous_;
};

// Forgets every native handler and clears their slots (boot and tear-down).
void reset_native_handlers();

}  // namespace pc
