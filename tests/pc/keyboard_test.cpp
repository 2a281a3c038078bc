// Keys from the keyboard buffer and from standard input, and the idle wait they end.

#include "pc/keyboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "pc/idle.h"
#include "pc/machine.h"
#include "pc/machine_parts.h"

namespace {

using namespace std::chrono_literals;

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

TEST(KeyboardTest, SpinningCheckIdlesUntilAKeyArrives) {
    KeyboardPipe input;
    pc::Machine machine(keyboard_options(pc::ClockMode::Real));
    std::thread typist([&] {
        std::this_thread::sleep_for(150ms);
        input.send("k");
    });
    int checks = 0;
    auto give_up = std::chrono::steady_clock::now() + 3s;
    while (!pc::key_pressed() && std::chrono::steady_clock::now() < give_up) {
        ++checks;
    }
    typist.join();
    EXPECT_EQ(pc::poll_key(), 'k');
    // Each check without a key waits for the key or the next tick (about 55 ms), instead of
    // spinning thousands of times.
    EXPECT_LT(checks, 60);
}

TEST(KeyboardTest, RegisteredDescriptorEndsTheIdleWait) {
    pc::Machine machine(pc::BootOptions{keyboard_options(pc::ClockMode::Real)});
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    pc::IdleSource source([&](std::vector<pollfd>& fds) { fds.push_back({ends[0], POLLIN, 0}); });
    std::thread sender([&] {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(write(ends[1], "!", 1), 1);
    });
    auto readable = [&] {
        pollfd fd{ends[0], POLLIN, 0};
        return poll(&fd, 1, 0) == 1;
    };
    int waits = 0;
    auto give_up = std::chrono::steady_clock::now() + 3s;
    while (!readable() && std::chrono::steady_clock::now() < give_up) {
        pc::idle_wait();
        ++waits;
    }
    sender.join();
    EXPECT_TRUE(readable());
    EXPECT_LT(waits, 60);
    close(ends[0]);
    close(ends[1]);
}

}  // namespace
