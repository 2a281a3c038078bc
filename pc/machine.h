#pragma once
// Booting the emulated PC: memory, the vector table with the BIOS and DOS handlers, the clock
// (a timer thread, or a manual clock for tests), keyboard, screen, DOS files and environment.
// One machine exists at a time; the programs' state is global, as on the real PC.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

enum class ClockMode {
    Real,    // timer thread at about 18.2 Hz, time of day from the host (or PC_TIME)
    Manual,  // tests move the clock; nothing sleeps
};

enum class ScreenMode {
    Tty,   // the text buffer drawn full screen in colour
    Text,  // completed console lines go to standard output once, as UTF-8
    None,  // nothing from the screen reaches standard output
};

// The time limit of a program run through the command interpreter, when PC_PROGRAM_TIME_LIMIT
// is not set.
constexpr std::chrono::seconds DEFAULT_PROGRAM_TIME_LIMIT{60};
// PC_PROGRAM_TIME_LIMIT takes whole seconds up to this, or "off".
constexpr std::chrono::seconds LONGEST_PROGRAM_TIME_LIMIT{86400};
// PC_WAIT_LIMIT takes microseconds up to this (the longest wait CX:DX can ask for), or "off".
constexpr std::chrono::microseconds LONGEST_WAIT_LIMIT{UINT32_MAX};

struct BootOptions {
    ClockMode clock = ClockMode::Real;
    std::optional<std::string> start_time;  // PC_TIME=HH:MM:SS
    ScreenMode screen = ScreenMode::None;
    std::string screen_dump_path;  // PC_SCREEN_DUMP
    bool keyboard_from_stdin = false;
    bool handle_signals = false;      // SIGINT, SIGTERM, SIGHUP end the program
    size_t environment_size = 32768;  // PC_ENVIRONMENT_SIZE
    // PC_PROGRAM_TIME_LIMIT: how long a program run through the command interpreter may take
    // before it is ended with what it started; zero for no limit.
    std::chrono::milliseconds program_time_limit{0};
    // PC_WAIT_LIMIT: the longest a BIOS wait (INT 15h AH=86h) lasts, whatever it asks for; none
    // lets every wait last as long as asked.
    std::optional<std::chrono::microseconds> wait_limit;
    std::vector<std::string> environment;  // NAME=value, the DOS environment at start
    std::map<char, std::string> drives;    // 'C' -> host folder (PC_DRIVE_C)

    // A program's boot: every PC_* setting (a program time limit of
    // DEFAULT_PROGRAM_TIME_LIMIT unless PC_PROGRAM_TIME_LIMIT says otherwise) and the environment
    // from the host, the keyboard on standard input, signals on. Throws std::runtime_error naming a
    // setting it cannot take.
    static BootOptions from_host();
    // A unit test's boot: manual clock, no screen output, no keyboard input, empty environment.
    static BootOptions for_tests();
};

// Booting clears memory and the vector table, installs the BIOS and DOS handlers, sets the
// clock, then brings up DOS, the keyboard, the screen and the timer thread; tear-down takes them
// away in reverse. Throws std::logic_error while another machine runs.
class Machine {
  public:
    explicit Machine(const BootOptions& options);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const BootOptions& options() const { return options_; }

  private:
    struct Parts;
    BootOptions options_;
    std::unique_ptr<Parts> parts_;
};

// A host setting's value as an error message shows it: in quotes, with control bytes, quotes,
// backslashes and bytes past ASCII as \xNN, so that a bad value cannot act on the terminal.
std::string quoted_setting_value(std::string_view text);

// The options of the running machine; std::logic_error when none runs.
const BootOptions& boot_options();

}  // namespace pc
