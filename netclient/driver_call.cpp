#include "netclient/driver_call.h"

#include <algorithm>

#include "netclient/driver_discovery.h"
#include "pc/memory.h"

using driverapi::Registers;

namespace {

void call_with_block(Registers& regs, std::string_view in, std::span<char> out) {
    pc::MemoryBlock block(in.size());
    auto bytes = block.bytes();
    std::transform(in.begin(), in.end(), bytes.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    regs.es = block.address().segment;
    regs.di = block.address().offset;
    call_driver(regs);
    std::transform(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(out.size()),
                   out.begin(), [](std::byte b) { return static_cast<char>(b); });
}

}  // namespace

void call_driver_with_data(Registers& regs, std::string_view data) {
    call_with_block(regs, data, {});
}

void call_driver_with_buffer(Registers& regs, std::span<char> buffer) {
    call_with_block(regs, {buffer.data(), buffer.size()}, buffer);
}
