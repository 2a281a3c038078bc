/*
 * Tests how boot options are read from host environment variables, and how a machine starts and
 * goes away. The option tests set variables through HostSettings, call from_host, and check either
 * the parsed fields or the runtime_error for a bad value. The machine tests start from the
 * for_tests options and check that boot installs its handlers on cleared memory, that a second
 * machine is refused while one lives, and that a new one can start after a failed boot.
 */
#include "pc/machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "pc/bios.h"
#include "pc/interrupts.h"
#include "pc/memory.h"

namespace {

using pc::FarPtr;

// Sets host environment variables for one test and puts the old values back.
class HostSettings {
  public:
    // A null value unsets the variable for the test. The old value is copied into a string before
    // the environment changes, because the pointer from getenv may not stay valid after setenv or
    // unsetenv. Each name may appear just once in a list: a repeat would save the test's own value
    // as the old one.
    HostSettings(std::initializer_list<std::pair<const char*, const char*>> settings) {
        for (auto [name, value] : settings) {
            const char* old = getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
    }
    ~HostSettings() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    // Old values by name; nullopt means the variable was not set, so the destructor unsets it
    // instead of leaving an empty string.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(BootOptionsTest, FromHostTakesEveryPcSetting) {
    // The drive letter is folded to upper case, so PC_DRIVE_d gives drive D. PC_DRIVE_ and
    // PC_DRIVE_XY do not end in exactly one letter and give no drive. PCCORE_MARK does not start
    // with PC_, so it is passed on in the environment, and its value keeps the second equals sign.
    HostSettings settings{{"PC_TIME", "23:59:58"},      {"PC_SCREEN", "none"},
                          {"PC_SCREEN_DUMP", "/tmp/d"}, {"PC_ENVIRONMENT_SIZE", "1024"},
                          {"PC_DRIVE_C", "/srv/dos"},   {"PC_DRIVE_d", "/srv/d"},
                          {"PC_DRIVE_", "/nothing"},    {"PC_DRIVE_XY", "/nothing"},
                          {"PCCORE_MARK", "a=b"},       {"PC_PROGRAM_TIME_LIMIT", "5"}};
    pc::BootOptions options = pc::BootOptions::from_host();
    EXPECT_EQ(options.program_time_limit, std::chrono::seconds(5));
    EXPECT_EQ(options.clock, pc::ClockMode::Real);
    EXPECT_EQ(options.start_time, "23:59:58");
    EXPECT_EQ(options.screen, pc::ScreenMode::None);
    EXPECT_EQ(options.screen_dump_path, "/tmp/d");
    EXPECT_EQ(options.environment_size, 1024u);
    EXPECT_EQ(options.drives, (std::map<char, std::string>{{'C', "/srv/dos"}, {'D', "/srv/d"}}));
    EXPECT_NE(std::find(options.environment.begin(), options.environment.end(), "PCCORE_MARK=a=b"),
              options.environment.end());
    EXPECT_TRUE(options.keyboard_from_stdin);
    EXPECT_TRUE(options.handle_signals);
}

TEST(BootOptionsTest, FromHostDefaults) {
    // Unsetting the variables keeps values from the shell that runs the tests from hiding the
    // defaults.
    HostSettings settings{{"PC_TIME", nullptr},
                          {"PC_SCREEN", nullptr},
                          {"PC_SCREEN_DUMP", nullptr},
                          {"PC_ENVIRONMENT_SIZE", nullptr},
                          {"PC_PROGRAM_TIME_LIMIT", nullptr}};
    pc::BootOptions options = pc::BootOptions::from_host();
    EXPECT_EQ(options.program_time_limit, pc::DEFAULT_PROGRAM_TIME_LIMIT);
    EXPECT_FALSE(options.start_time);
    // The default follows whether standard output is a terminal, so the expectation asks the same
    // question and holds in a console as well as in a redirected run.
    EXPECT_EQ(options.screen, isatty(STDOUT_FILENO) ? pc::ScreenMode::Tty : pc::ScreenMode::Text);
    EXPECT_EQ(options.screen_dump_path, "");
    EXPECT_EQ(options.environment_size, 32768u);
}

TEST(BootOptionsTest, ProgramTimeLimitCanBeOff) {
    HostSettings settings{{"PC_PROGRAM_TIME_LIMIT", "off"}};
    // Off is stored as a zero duration, yet the text "0" is refused for this setting, as the bad
    // settings below show.
    EXPECT_EQ(pc::BootOptions::from_host().program_time_limit, std::chrono::milliseconds::zero());
}

TEST(BootOptionsTest, WaitLimitIsOffOrMicroseconds) {
    using Limit = std::optional<std::chrono::microseconds>;
    // Unlike the program time limit, zero is a valid limit here and differs from off, which gives
    // nullopt. The largest value accepted is 4294967295, or 2^32 - 1; one more is among the
    // refused texts below.
    for (auto [text, limit] : {std::pair<const char*, Limit>{nullptr, std::nullopt},
                               {"off", std::nullopt},
                               {"0", std::chrono::microseconds(0)},
                               {"250", std::chrono::microseconds(250)},
                               {"4294967295", std::chrono::microseconds(4294967295)}}) {
        SCOPED_TRACE(text ? text : "unset");
        HostSettings settings{{"PC_WAIT_LIMIT", text}};
        EXPECT_EQ(pc::BootOptions::from_host().wait_limit, limit);
    }
    // The whole text must be plain decimal digits or exactly "off": a sign, a fraction, upper
    // case, a leading space, a unit, a hex prefix and a control byte each cause a refusal.
    for (const char* text : {"-1", "1.5", "4294967296", "OFF", " 5", "5us", "0x10", "\x1b"}) {
        SCOPED_TRACE(text);
        HostSettings settings{{"PC_WAIT_LIMIT", text}};
        try {
            pc::BootOptions::from_host();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "PC_WAIT_LIMIT must be off or a number of microseconds from 0 to "
                      "4294967295, not " +
                          pc::quoted_setting_value(text));
        }
    }
}

TEST(BootOptionsTest, ScreenModes) {
    for (auto [text, mode] :
         {std::pair{"tty", pc::ScreenMode::Tty}, std::pair{"text", pc::ScreenMode::Text},
          std::pair{"none", pc::ScreenMode::None}}) {
        HostSettings settings{{"PC_SCREEN", text}};
        EXPECT_EQ(pc::BootOptions::from_host().screen, mode) << text;
    }
}

TEST(BootOptionsTest, BadSettingsAreRefusedByName) {
    struct Case {
        const char* name;
        const char* value;
    };
    // Many cases sit just outside a rule: hour 24 and minute 60 are one past their ranges,
    // "1:00:00" has a one-digit hour, and 86401 is one second more than a day. Of the dump paths,
    // "/" is itself a folder, the second names a folder that does not exist, and the third uses
    // /dev/null as if it were a folder.
    for (Case c :
         {Case{"PC_TIME", "24:00:00"}, Case{"PC_TIME", "12:00"}, Case{"PC_TIME", "12:60:00"},
          Case{"PC_TIME", "1:00:00"}, Case{"PC_TIME", "12:00:00x"}, Case{"PC_TIME", "12:00:00."},
          Case{"PC_SCREEN", "colour"}, Case{"PC_SCREEN", "TTY "},
          Case{"PC_ENVIRONMENT_SIZE", "32k"}, Case{"PC_ENVIRONMENT_SIZE", "0"},
          Case{"PC_ENVIRONMENT_SIZE", "-5"}, Case{"PC_PROGRAM_TIME_LIMIT", "0"},
          Case{"PC_PROGRAM_TIME_LIMIT", "1.5"}, Case{"PC_PROGRAM_TIME_LIMIT", "86401"},
          Case{"PC_PROGRAM_TIME_LIMIT", "OFF"}, Case{"PC_SCREEN_DUMP", "/"},
          Case{"PC_SCREEN_DUMP", "/no-such-folder/dump.txt"},
          Case{"PC_SCREEN_DUMP", "/dev/null/dump.txt"}}) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        HostSettings settings{{c.name, c.value}};
        try {
            pc::BootOptions::from_host();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            // Only the variable's name is looked for, so the rest of the wording can change
            // without breaking this test.
            EXPECT_NE(std::string(error.what()).find(c.name), std::string::npos) << error.what();
        }
    }
}

TEST(BootOptionsTest, MessagesShowControlBytesEscaped) {
    for (const char* name :
         {"PC_SCREEN", "PC_TIME", "PC_ENVIRONMENT_SIZE", "PC_PROGRAM_TIME_LIMIT"}) {
        SCOPED_TRACE(name);
        // Printed raw, ESC [2J would clear the user's terminal. The message must hold the four
        // visible characters \x1B in place of the single escape byte, with the rest of the value
        // unchanged.
        HostSettings settings{{name, "\x1b[2J"}};
        try {
            pc::BootOptions::from_host();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).find('\x1b'), std::string::npos);
            EXPECT_NE(std::string(error.what()).find("\"\\x1B[2J\""), std::string::npos);
        }
    }
}

TEST(BootOptionsTest, ForTestsIsQuietAndManual) {
    pc::BootOptions options = pc::BootOptions::for_tests();
    EXPECT_EQ(options.clock, pc::ClockMode::Manual);
    EXPECT_EQ(options.screen, pc::ScreenMode::None);
    EXPECT_FALSE(options.keyboard_from_stdin);
    EXPECT_FALSE(options.handle_signals);
    EXPECT_TRUE(options.environment.empty());
}

TEST(MachineTest, BootInstallsTheBiosAndDosHandlersOnAClearedMachine) {
    constexpr uint8_t VECTORS[] = {pc::TIMER_VECTOR,       pc::USER_TICK_VECTOR,
                                   pc::BIOS_WAIT_VECTOR,   pc::KEYBOARD_VECTOR,
                                   pc::TIME_OF_DAY_VECTOR, pc::DOS_VECTOR};
    // This block is declared outside the loop and so outlives the first machine. The second boot
    // must still hand out the same address for 64 bytes, which shows that boot resets the
    // allocator instead of relying on blocks being destroyed.
    std::optional<pc::MemoryBlock> leftover;
    std::optional<FarPtr> leftover_address;
    for (int boot = 0; boot < 2; ++boot) {
        SCOPED_TRACE(boot);
        pc::Machine machine(pc::BootOptions::for_tests());
        EXPECT_EQ(&pc::boot_options(), &machine.options());
        for (uint8_t vector : VECTORS) {
            EXPECT_EQ(pc::get_vector(vector).segment, pc::ROM_STUB_SEGMENT) << int(vector);
        }
        // These two checks matter most on the second pass, since the first one ends by setting
        // this vector and the four bytes at 5000:0000.
        EXPECT_TRUE(pc::get_vector(0x61).is_null());
        EXPECT_EQ(pc::read32(FarPtr{0x5000, 0}), 0u);
        // What this boot leaves must be gone at the next.
        pc::set_vector(0x61, FarPtr{0x1234, 0x5678});
        pc::write32(FarPtr{0x5000, 0}, 0xDEADBEEF);
        if (leftover_address) {
            EXPECT_EQ(pc::MemoryBlock(64).address(), *leftover_address) << "memory was freed";
        } else {
            leftover.emplace(64);
            leftover_address = leftover->address();
        }
    }
    // Both machines have been destroyed with their loop scopes, so there are no options left to
    // return.
    EXPECT_THROW(pc::boot_options(), std::logic_error);
}

TEST(MachineTest, OneMachineAtATime) {
    {
        pc::Machine machine(pc::BootOptions::for_tests());
        EXPECT_THROW(pc::Machine(pc::BootOptions::for_tests()), std::logic_error);
        EXPECT_EQ(&pc::boot_options(), &machine.options()) << "the refused boot changed nothing";
    }
    // The first machine ended with the scope above; neither it nor the refused attempt may leave
    // behind a mark that blocks this boot.
    pc::Machine again(pc::BootOptions::for_tests());
}

TEST(MachineTest, FailedBootLeavesNoMachineBehind) {
    pc::BootOptions options = pc::BootOptions::for_tests();
    // "noon" is not in the HH:MM:SS form, so the constructor throws. C++ runs no destructor for an
    // object whose constructor threw, so boot has to undo its own registration, or the last line
    // of this test would be refused as a second machine.
    options.start_time = "noon";
    EXPECT_THROW(pc::Machine{options}, std::runtime_error);
    EXPECT_THROW(pc::boot_options(), std::logic_error);
    pc::Machine machine(pc::BootOptions::for_tests());
}

TEST(MachineTest, ManualClockStartsAtTheStartTime) {
    pc::BootOptions options = pc::BootOptions::for_tests();
    options.start_time = "12:00:00";
    pc::Machine machine(options);
    // Noon is 12 * 3600 = 43200 seconds after midnight, and the tick count is measured from
    // midnight.
    EXPECT_EQ(pc::bios_tick_count(), pc::ticks_for_seconds(43200));
}

}  // namespace
