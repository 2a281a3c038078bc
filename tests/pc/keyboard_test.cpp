// Keys from the keyboard buffer and from standard input, and the idle wait they end.

#include "pc/keyboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "pc/bios.h"
#include "pc/idle.h"
#include "pc/machine.h"
#include "pc/machine_parts.h"

namespace {

// A pipe in place of standard input for one test; standard input comes back afterwards.
class KeyboardPipe {
  public:
    KeyboardPipe() {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        saved_input_ = dup(STDIN_FILENO);
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
        writer_ = ends[1];
    }
    ~KeyboardPipe() {
        close_input();
        dup2(saved_input_, STDIN_FILENO);
        close(saved_input_);
    }
    void send(std::string_view bytes) {
        ASSERT_EQ(write(writer_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void close_input() {
        if (writer_ >= 0) {
            close(writer_);
            writer_ = -1;
        }
    }

  private:
    int saved_input_ = -1;
    int writer_ = -1;
};

pc::BootOptions keyboard_options(pc::ClockMode clock) {
    pc::BootOptions options = pc::BootOptions::for_tests();
    options.clock = clock;
    options.keyboard_from_stdin = true;
    return options;
}

TEST(KeyboardTest, PushedKeysComeInOrder) {
    pc::Machine machine(pc::BootOptions::for_tests());
    EXPECT_FALSE(pc::key_pressed());
    pc::push_keys("ab");
    EXPECT_TRUE(pc::key_pressed());
    EXPECT_TRUE(pc::key_pressed()) << "checking takes no key";
    EXPECT_EQ(pc::poll_key(), 'a');
    EXPECT_EQ(pc::read_key(), 'b');
    EXPECT_EQ(pc::poll_key(), std::nullopt);
    EXPECT_FALSE(pc::key_pressed());
    EXPECT_THROW(pc::read_key(), std::logic_error) << "no key can come under the manual clock";
}

TEST(KeyboardTest, PipeBytesAreKeystrokesUntilTheEndOfInput) {
    KeyboardPipe input;
    pc::Machine machine(keyboard_options(pc::ClockMode::Manual));
    EXPECT_FALSE(pc::key_pressed());
    input.send("x\x1b");
    input.close_input();
    EXPECT_TRUE(pc::key_pressed());
    EXPECT_EQ(pc::read_key(), 'x');
    EXPECT_TRUE(pc::key_pressed());
    EXPECT_EQ(pc::read_key(), pc::KEY_ESC);
    EXPECT_FALSE(pc::key_pressed());
    EXPECT_EQ(pc::poll_key(), std::nullopt);
    EXPECT_THROW(pc::read_key(), std::logic_error);
}

TEST(KeyboardTest, InputLongerThanTheKeyBufferArrivesWholeAndInOrder) {
    KeyboardPipe input;
    pc::Machine machine(keyboard_options(pc::ClockMode::Manual));
    std::string sent;
    for (int i = 0; i < 200; ++i) {
        sent += static_cast<char>(i);
    }
    input.send(sent);
    input.close_input();
    std::string received;
    while (auto key = pc::poll_key()) {
        received += static_cast<char>(*key);
    }
    EXPECT_EQ(received, sent);
}

TEST(KeyboardTest, TerminalKeySequencesBecomeExtendedKeys) {
    using namespace std::string_literals;
    struct Case {
        std::string sent, keys;
    };
    const Case cases[] = {
        {"\x1b", "\x1b"},
        {"a\x1b", "a\x1b"},
        {"\x1bx", "\x1bx"},
        {"\x1b[A", "\0\x48"s},
        {"\x1b[D\x1b[C", "\0\x4B\0\x4D"s},
        {"\x1bOP", "\0\x3B"s},
        {"\x1b[1;5B", "\0\x50"s},
        {"\x1b[6~", "\0\x51"s},
        {"\x1b[24~", "\0\x86"s},
        {"\x1b[A\x1b", "\0\x48\x1b"s},
        {"\x1b[200~x", "x"},
        {"\x1b[", "\x1b["},
        {"\x1b[12", "\x1b[12"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc::boot::keys_from_terminal(c.sent), c.keys) << testing::PrintToString(c.sent);
    }
}

// The rest of the keys a terminal sends as sequences, and the sequences that are no key.
TEST(KeyboardTest, EveryTerminalKeyHasItsScanCode) {
    using namespace std::string_literals;
    struct Case {
        std::string sent, keys;
    };
    const Case cases[] = {
        {"\x1b[B\x1b[H\x1b[F", "\0\x50\0\x47\0\x4F"s},
        {"\x1bOQ\x1bOR\x1bOS\x1b[P", "\0\x3C\0\x3D\0\x3E\0\x3B"s},
        {"\x1b[1~\x1b[7~\x1b[4~\x1b[8~", "\0\x47\0\x47\0\x4F\0\x4F"s},
        {"\x1b[2~\x1b[3~\x1b[5~\x1b[3;2~", "\0\x52\0\x53\0\x49\0\x53"s},
        {"\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~", "\0\x3B\0\x3F\0\x40\0\x44\0\x85"s},
        {"\x1b[015~", "\0\x3F"s},
        // Whole sequences of no PC key are left out.
        {"\x1b[16~\x1b[Z\x1bO~\x1b[~\x1b[;5~", ""},
        // A number too long for any key (here 2^32 + 2, which wraps round to Insert) is none.
        {"\x1b[4294967298~", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc::boot::keys_from_terminal(c.sent), c.keys) << testing::PrintToString(c.sent);
    }
}

// How far the tick count moves over `waits` idle waits of the real clock. An idle wait with
// nothing to wake it ends at the next tick, so this is about `waits` then; with a wake-up already
// pending each wait ends at once, so it stays at a tick or two.
int ticks_over(int waits, const std::function<void()>& wait) {
    const uint32_t start = pc::bios_tick_count();
    for (int i = 0; i < waits; ++i) {
        wait();
    }
    return static_cast<int>(pc::bios_tick_count() - start);
}

constexpr int WAITS = 30;
constexpr int MOST_TICKS_WHEN_WOKEN = 3;

TEST(KeyboardTest, SpinningCheckIdlesUntilTheNextTick) {
    KeyboardPipe input;
    pc::Machine machine(keyboard_options(pc::ClockMode::Real));
    // Each check without a key waits for the next tick instead of spinning.
    constexpr int CHECKS = 8;
    EXPECT_GE(ticks_over(CHECKS, [] { EXPECT_FALSE(pc::key_pressed()); }), CHECKS / 2);
}

TEST(KeyboardTest, PendingKeyEndsTheIdleWaitAtOnce) {
    KeyboardPipe input;
    pc::Machine machine(keyboard_options(pc::ClockMode::Real));
    const int ticks = ticks_over(WAITS, [&] {
        input.send("k");
        pc::idle_wait();
        EXPECT_EQ(pc::poll_key(), 'k');
    });
    EXPECT_LE(ticks, MOST_TICKS_WHEN_WOKEN);
}

TEST(KeyboardTest, PendingRegisteredDescriptorEndsTheIdleWaitAtOnce) {
    pc::Machine machine(keyboard_options(pc::ClockMode::Real));
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    pc::IdleSource source([&](std::vector<pollfd>& fds) { fds.push_back({ends[0], POLLIN, 0}); });
    ASSERT_EQ(write(ends[1], "!", 1), 1);  // readable from now on: nothing reads it
    EXPECT_LE(ticks_over(WAITS, pc::idle_wait), MOST_TICKS_WHEN_WOKEN);
    close(ends[0]);
    close(ends[1]);
}

// A source with something waiting ends most waits at once without a look at the host (here it
// has nothing on the host, so a look waits for the tick), but not every one: a key that comes
// meanwhile is read within a few waits.
TEST(KeyboardTest, SomethingWaitingEndsMostIdleWaitsAtOnceAndKeysStillComeIn) {
    KeyboardPipe input;
    pc::Machine machine(keyboard_options(pc::ClockMode::Real));
    int looks = 0;
    pc::IdleSource source([&](std::vector<pollfd>&) { ++looks; }, {}, {}, [] { return true; });
    EXPECT_LT(ticks_over(WAITS, [] { pc::idle_wait(); }), WAITS / 2);
    EXPECT_GT(looks, 0) << "every few waits look all the same";

    input.send("k");
    std::optional<uint8_t> key;
    for (int wait = 0; wait < 5 && !key; ++wait) {
        pc::idle_wait();
        key = pc::poll_key();
    }
    EXPECT_EQ(key, 'k');
}

}  // namespace
