#include "netclient/driver_call.h"

#include <cstring>

#include "netclient/driver_discovery.h"
#include "pc/memory.h"

using driverapi::Registers;

namespace {

void call_with_block(Registers& regs, std::string_view in, std::span<char> out) {
    // Whole-block copies: a byte loop's speed hangs on where the linker happens to put it.
    pc::MemoryBlock block(std::as_bytes(std::span(in.data(), in.size())));
    auto bytes = block.bytes();
    regs.es = block.address().segment;
    regs.di = block.address().offset;
    call_driver(regs);
    if (!out.empty()) {
        std::memcpy(out.data(), bytes.data(), out.size());
    }
}

}  // namespace

void call_driver_with_data(Registers& regs, std::string_view data) {
    call_with_block(regs, data, {});
}

void call_driver_with_buffer(Registers& regs, std::span<char> buffer) {
    call_with_block(regs, {buffer.data(), buffer.size()}, buffer);
}
