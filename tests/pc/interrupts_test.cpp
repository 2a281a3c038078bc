/*
 * Tests how an interrupt finds its way to a C++ handler: the handler owns a stub address in
 * emulated memory, a vector holds that address, and int86 or call_far on it runs the handler with
 * the caller's registers. The cases cover chaining between hooks, addresses without a handler,
 * putting a vector back, the bytes of a stub, running out of slots, and handlers that outlive a
 * reset. Memory and the stub slots are shared by all tests, so the fixture clears both before each
 * one.
 */
#include "pc/interrupts.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pc/memory.h"

namespace {

using pc::FarPtr;
using pc::Registers;

constexpr uint8_t VECTOR = 0x62;

class InterruptsTest : public ::testing::Test {
  protected:
    InterruptsTest() {
        pc::clear_memory();
        pc::reset_native_handlers();
    }
    // The test body's locals are destroyed before the fixture, so hooks have already dealt with
    // their vectors when this reset runs.
    ~InterruptsTest() override { pc::reset_native_handlers(); }
};

TEST_F(InterruptsTest, HandlerIsReachedThroughItsVectorAndChainsToThePreviousOne) {
    std::vector<std::string> calls;
    pc::HookedVector first(VECTOR, "first", [&](Registers& regs) {
        calls.push_back("first");
        regs.bx = static_cast<uint16_t>(regs.ax + 1);
    });
    // The optional gives the lambda a name to capture before the hook exists; the reference is
    // followed only once the interrupt runs, after emplace has returned.
    std::optional<pc::HookedVector> second;
    second.emplace(VECTOR, "second", [&](Registers& regs) {
        calls.push_back("second");
        regs.ax = 41;
        second->chain(regs);
    });
    EXPECT_EQ(second->previous(), first.address());
    EXPECT_EQ(pc::get_vector(VECTOR), second->address());

    Registers regs;
    pc::int86(VECTOR, regs);
    EXPECT_EQ(calls, (std::vector<std::string>{"second", "first"}));
    // Both handlers work on the same registers: second sets AX to 41, first stores 41 + 1 in BX,
    // and the caller sees 42.
    EXPECT_EQ(regs.bx, 42);
}

TEST_F(InterruptsTest, VectorWithoutNativeHandlerActsAsIret) {
    pc::set_vector(VECTOR, FarPtr{0x1234, 0x5678});
    Registers regs;
    regs.ax = 7;
    regs.flags = Registers::CARRY_FLAG;
    pc::int86(VECTOR, regs);
    pc::int86(0x00, regs);
    EXPECT_EQ(regs.ax, 7);
    EXPECT_TRUE(regs.carry());
    // A stub address that is not the start of a slot holds no handler either.
    pc::HookedVector hook(VECTOR, "hook", [](Registers& r) { r.ax = 0; });
    pc::call_far(hook.address() + 1, regs);
    // The hook would have set AX to 0, so 7 shows that it did not run.
    EXPECT_EQ(regs.ax, 7);
}

TEST_F(InterruptsTest, HookPutsThePreviousHandlerBackOnlyWhileTheVectorStillPointsAtIt) {
    FarPtr original{0x0070, 0x0010};
    struct Case {
        const char* name;
        bool someone_else_hooked_after;
        FarPtr expected_after;
    };
    FarPtr other{0x0080, 0x0020};
    for (const Case& c : {Case{"still ours", false, original}, Case{"taken over", true, other}}) {
        SCOPED_TRACE(c.name);
        pc::set_vector(VECTOR, original);
        {
            pc::HookedVector hook(VECTOR, "hook", [](Registers&) {});
            EXPECT_EQ(pc::get_vector(VECTOR), hook.address());
            // Once another handler has taken the vector, the hook's destructor must leave
            // 0080:0020 there; writing 0070:0010 back would cut the newcomer off.
            if (c.someone_else_hooked_after) {
                pc::set_vector(VECTOR, other);
            }
        }
        EXPECT_EQ(pc::get_vector(VECTOR), c.expected_after);
    }
}

TEST_F(InterruptsTest, StubBytesAreRealMemoryAndClearedWhenTheHandlerGoes) {
    FarPtr address;
    {
        pc::NativeHandler handler("driver", [](Registers&) {});
        address = handler.address();
        auto stub = handler.stub_bytes();
        ASSERT_EQ(stub.size(), pc::ROM_STUB_SLOT_SIZE);
        EXPECT_EQ(stub[0], std::byte{0xEB}) << "a short jump over the data";
        EXPECT_EQ(stub[pc::ROM_STUB_SLOT_SIZE - 1], std::byte{0xCF}) << "ends in IRET";
        // Offset 3 lies past the two-byte short jump, so the text fills bytes 3 to 10 of the slot.
        pc::write_text(address + 3, "TCP_DRVR");
        EXPECT_EQ(pc::text_at(handler.address() + 3, 8), "TCP_DRVR");
    }
    EXPECT_EQ(pc::text_at(address + 3, 8), std::string(8, '\0'));
    Registers regs;
    regs.ax = 5;
    pc::call_far(address, regs);
    EXPECT_EQ(regs.ax, 5);
}

TEST_F(InterruptsTest, EveryStubSlotTakenRefusesTheNext) {
    std::vector<std::unique_ptr<pc::NativeHandler>> handlers;
    for (int i = 0; i < pc::ROM_STUB_SLOTS; ++i) {
        handlers.push_back(std::make_unique<pc::NativeHandler>("filler", [](Registers&) {}));
    }
    EXPECT_THROW(pc::NativeHandler("one too many", [](Registers&) {}), std::runtime_error);
    // Destroying one handler frees its slot, which the temporary in the next line can then take.
    handlers.pop_back();
    EXPECT_NO_THROW(pc::NativeHandler("fits again", [](Registers&) {}));
}

TEST_F(InterruptsTest, HandlerOutlivingAResetLeavesTheSlotsNextOwnerAlone) {
    auto stale = std::make_unique<pc::NativeHandler>("before the reset", [](Registers&) {});
    pc::reset_native_handlers();
    int calls = 0;
    pc::NativeHandler current("after the reset", [&](Registers&) { ++calls; });
    // The shared address is what gives the test its point: the stale destructor must not release a
    // slot merely because its address matches.
    ASSERT_EQ(current.address(), stale->address()) << "the first free slot is reused";
    stale.reset();
    Registers regs;
    pc::call_far(current.address(), regs);
    EXPECT_EQ(calls, 1);
}

}  // namespace
