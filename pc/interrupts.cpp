/*
 * Turns calls through far addresses into calls of host functions. A vector in the PC's memory
 * holds a stub's address; the address gives the index of a slot, and the slot holds the function
 * to run. One mutex guards the slots and another the vector table, and neither is held while a
 * handler runs, so handlers may raise interrupts or hook vectors themselves.
 */
#include "pc/interrupts.h"

#include <array>
#include <mutex>
#include <stdexcept>

#include "pc/memory.h"

namespace pc {

namespace {

// A slot is free while its handler is null; serial 0 marks one without an owner.
struct Slot {
    std::string description;
    std::shared_ptr<InterruptHandler> handler;
    uint64_t serial = 0;
};

std::mutex handlers_mutex;
std::array<Slot, ROM_STUB_SLOTS> slots;
// Not set back by reset_native_handlers, so a serial from before a reset matches no later owner.
uint64_t last_serial = 0;

// Every stub begins with a short jump over its data area and ends in IRET, so the bytes look
// like what a real resident program leaves at its entry.
constexpr uint8_t JMP_SHORT = 0xEB;
constexpr uint8_t NOP = 0x90;
constexpr uint8_t IRET = 0xCF;

FarPtr slot_address(size_t index) {
    return {ROM_STUB_SEGMENT,
            static_cast<uint16_t>(ROM_STUB_FIRST_OFFSET + index * ROM_STUB_SLOT_SIZE)};
}

// Only the exact start of a stub counts: an address one byte into it finds nothing. The shared
// pointer returned keeps the handler alive through the call even if its slot is released
// meanwhile.
std::shared_ptr<InterruptHandler> handler_at(FarPtr address) {
    if (address.segment != ROM_STUB_SEGMENT || address.offset < ROM_STUB_FIRST_OFFSET) {
        return nullptr;
    }
    uint32_t delta = address.offset - ROM_STUB_FIRST_OFFSET;
    if (delta % ROM_STUB_SLOT_SIZE != 0 || delta / ROM_STUB_SLOT_SIZE >= ROM_STUB_SLOTS) {
        return nullptr;
    }
    std::lock_guard lock(handlers_mutex);
    return slots[delta / ROM_STUB_SLOT_SIZE].handler;
}

std::mutex vectors_mutex;

}  // namespace

FarPtr get_vector(uint8_t vector) {
    std::lock_guard lock(vectors_mutex);
    // Four bytes a vector: 0x21 is read at offset 0x84.
    return FarPtr::from_dword(read32(VECTOR_TABLE + static_cast<uint16_t>(vector * 4)));
}

void set_vector(uint8_t vector, FarPtr handler) {
    std::lock_guard lock(vectors_mutex);
    write32(VECTOR_TABLE + static_cast<uint16_t>(vector * 4), handler.to_dword());
}

void call_far(FarPtr handler, Registers& regs) {
    if (auto h = handler_at(handler); h && *h) {
        (*h)(regs);
    }
}

void int86(uint8_t vector, Registers& regs) {
    call_far(get_vector(vector), regs);
}

NativeHandler::NativeHandler(std::string_view description, InterruptHandler handler)
    : description_(description) {
    std::lock_guard lock(handlers_mutex);
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].handler) {
            slots[i].description = std::string(description);
            slots[i].handler = std::make_shared<InterruptHandler>(std::move(handler));
            slots[i].serial = serial_ = ++last_serial;
            address_ = slot_address(i);
            auto stub = stub_bytes();
            std::fill(stub.begin(), stub.end(), std::byte{NOP});
            stub[0] = std::byte{JMP_SHORT};
            // The jump counts from the byte after its own two, so it lands on the slot's last
            // byte, the IRET. In a slot of 16 bytes, 13 would lead from 2 to 15.
            stub[1] = std::byte{static_cast<uint8_t>(ROM_STUB_SLOT_SIZE - 3)};
            stub[ROM_STUB_SLOT_SIZE - 1] = std::byte{IRET};
            return;
        }
    }
    throw std::runtime_error("no free ROM stub slot for " + description_);
}

NativeHandler::~NativeHandler() {
    // Outlives the lock below: destroying the handler may destroy handlers it captured, which take
    // the same mutex.
    std::shared_ptr<InterruptHandler> released;
    {
        std::lock_guard lock(handlers_mutex);
        auto& slot = slots[(address_.offset - ROM_STUB_FIRST_OFFSET) / ROM_STUB_SLOT_SIZE];
        // After a reset the slot may belong to a handler of the next boot: leave it alone.
        if (slot.serial != serial_) {
            return;
        }
        released = std::move(slot.handler);
        slot.description.clear();
        slot.serial = 0;
    }
    auto stub = stub_bytes();
    std::fill(stub.begin(), stub.end(), std::byte{0});
}

std::span<std::byte> NativeHandler::stub_bytes() const {
    return bytes_at(address_, ROM_STUB_SLOT_SIZE);
}

// previous_ is read before the body changes the vector, so it cannot be this stub. If no slot is
// free, stub_ throws with the vector untouched.
HookedVector::HookedVector(uint8_t vector, std::string_view description, InterruptHandler handler)
    : vector_(vector), stub_(description, std::move(handler)), previous_(get_vector(vector)) {
    set_vector(vector_, stub_.address());
}

HookedVector::~HookedVector() {
    // Runs before stub_ is destroyed, so the vector has left the stub by the time its slot is
    // freed.
    if (get_vector(vector_) == stub_.address()) {
        set_vector(vector_, previous_);
    }
}

void reset_native_handlers() {
    std::lock_guard lock(handlers_mutex);
    for (auto& slot : slots) {
        slot.handler.reset();
        slot.description.clear();
        // Handlers still alive hold serials from 1 up, so their destructors will find no match and
        // leave the slot alone.
        slot.serial = 0;
    }
}

}  // namespace pc
