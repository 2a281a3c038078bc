/*
 * Turns the host's environment variables into checked boot options, and brings a whole machine up
 * and down. BootOptions::from_host parses the settings and throws on a value it refuses; a Machine
 * copies the options it is given and builds its parts from that copy. The copy's address is
 * published in one atomic pointer, which admits a single machine and lets boot_options answer
 * while it runs. Boot and tear-down order rest on the order of the members in Machine::Parts.
 */
#include "pc/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "pc/dos_boot.h"
#include "pc/machine_parts.h"
#include "pc/memory.h"
#include "pc/screen.h"

extern char** environ;

namespace pc {

namespace {

constexpr std::string_view DRIVE_SETTING_PREFIX = "PC_DRIVE_";

// Not owned: points at the options_ member of the running Machine, and is null when none runs.
std::atomic<const BootOptions*> running_options{nullptr};

// Unset and empty count the same, so "PC_SCREEN=" gives the default. The view points into the
// host's environment, so a value that is kept must be copied.
std::optional<std::string_view> host_setting(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string_view(value);
}

ScreenMode screen_mode_setting() {
    auto value = host_setting("PC_SCREEN");
    if (!value) {
        // With no setting, full-screen drawing is chosen for a terminal only; a pipe or file gets
        // plain lines.
        return isatty(STDOUT_FILENO) ? ScreenMode::Tty : ScreenMode::Text;
    }
    if (*value == "tty") {
        return ScreenMode::Tty;
    }
    if (*value == "text") {
        return ScreenMode::Text;
    }
    if (*value == "none") {
        return ScreenMode::None;
    }
    throw std::runtime_error("PC_SCREEN must be tty, text or none, not " +
                             quoted_setting_value(*value));
}

size_t environment_size_setting(size_t fallback) {
    auto value = host_setting("PC_ENVIRONMENT_SIZE");
    if (!value) {
        return fallback;
    }
    size_t size = 0;
    // from_chars stops at the first character that is not a digit, so the check on end refuses
    // "32k", which parses as 32 with end at the k. A number too big for size_t comes back as an
    // error instead of wrapping.
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), size);
    if (error != std::errc{} || end != value->data() + value->size() || size == 0 ||
        size > MEMORY_SIZE) {
        throw std::runtime_error("PC_ENVIRONMENT_SIZE must be a number of bytes from 1 to " +
                                 std::to_string(MEMORY_SIZE) + ", not " +
                                 quoted_setting_value(*value));
    }
    return size;
}

std::chrono::milliseconds program_time_limit_setting() {
    auto value = host_setting("PC_PROGRAM_TIME_LIMIT");
    if (!value) {
        return DEFAULT_PROGRAM_TIME_LIMIT;
    }
    if (*value == "off") {
        // Zero means no limit here, so a typed "0" is refused below and "off" is the one way to
        // ask for it.
        return std::chrono::milliseconds::zero();
    }
    // Signed, so that "-5" parses and then fails the range check.
    int64_t seconds = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), seconds);
    if (error != std::errc{} || end != value->data() + value->size() || seconds <= 0 ||
        seconds > LONGEST_PROGRAM_TIME_LIMIT.count()) {
        throw std::runtime_error(
            "PC_PROGRAM_TIME_LIMIT must be off or a number of seconds from 1 to " +
            std::to_string(LONGEST_PROGRAM_TIME_LIMIT.count()) + ", not " +
            quoted_setting_value(*value));
    }
    return std::chrono::seconds(seconds);
}

// Unlike the program time limit, 0 is a real value here (waits are cut to nothing), so no limit
// needs the empty optional.
std::optional<std::chrono::microseconds> wait_limit_setting() {
    auto value = host_setting("PC_WAIT_LIMIT");
    if (!value || *value == "off") {
        return std::nullopt;
    }
    uint64_t microseconds = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), microseconds);
    if (error != std::errc{} || end != value->data() + value->size() ||
        microseconds > static_cast<uint64_t>(LONGEST_WAIT_LIMIT.count())) {
        throw std::runtime_error(
            "PC_WAIT_LIMIT must be off or a number of microseconds from 0 to " +
            std::to_string(LONGEST_WAIT_LIMIT.count()) + ", not " + quoted_setting_value(*value));
    }
    return std::chrono::microseconds(microseconds);
}

// The dump is written when the program ends, maybe days later: a path it could never be written
// to is refused at boot, while the user is still there to read why.
std::string screen_dump_setting() {
    auto value = host_setting("PC_SCREEN_DUMP");
    if (!value) {
        return {};
    }
    std::string path(*value);
    size_t slash = path.find_last_of('/');
    // "out/dump.txt" gives "out", "/dump.txt" gives "/" and "dump.txt" gives ".".
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    // Throws every time, so the code after a call to it runs only when that check passed.
    auto refuse = [&](const std::string& why) {
        throw std::runtime_error("PC_SCREEN_DUMP cannot be written to " +
                                 quoted_setting_value(path) + ": " + why);
    };
    struct stat status {};
    // A file that exists needs to be writable itself; its folder is checked only when stat fails
    // on the path.
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            refuse("it is a folder");
        }
        if (::access(path.c_str(), W_OK) != 0) {
            refuse(std::strerror(errno));
        }
        return path;
    }
    if (::stat(folder.c_str(), &status) != 0) {
        refuse(std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        refuse(std::strerror(ENOTDIR));
    }
    // Creating a file takes both write and search permission on the folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        refuse(std::strerror(errno));
    }
    return path;
}

// One machine at a time: it marks itself running, and boots from a cleared memory with no
// native handlers and no memory blocks; it leaves nothing of them behind.
class RunningMachine {
  public:
    explicit RunningMachine(const BootOptions& options) {
        // The exchange overwrites its expected value on failure, so it needs a variable of its
        // own. Claiming the pointer comes before any clearing: a second machine throws with the
        // first one's memory untouched, and its destructor never runs to release the claim.
        const BootOptions* none = nullptr;
        if (!running_options.compare_exchange_strong(none, &options)) {
            throw std::logic_error("a machine is already running");
        }
        clear_memory();
        reset_native_handlers();
        reset_memory_blocks();
        boot::reset_program_state();
    }
    ~RunningMachine() {
        reset_native_handlers();
        reset_memory_blocks();
        // Released last, so that no new machine can start while the handlers and blocks are still
        // being reset.
        running_options.store(nullptr);
    }
    RunningMachine(const RunningMachine&) = delete;
    RunningMachine& operator=(const RunningMachine&) = delete;
};

// A given start time wins in both clock modes. Without one, the real clock takes the host's time
// and the manual clock starts at midnight.
double clock_start(const BootOptions& options) {
    if (!options.start_time) {
        return options.clock == ClockMode::Real ? boot::host_time_of_day() : 0.0;
    }
    auto seconds = boot::parse_time_of_day(*options.start_time);
    if (!seconds) {
        throw std::runtime_error("PC_TIME must be HH:MM:SS, not " +
                                 quoted_setting_value(*options.start_time));
    }
    return *seconds;
}

}  // namespace

std::string quoted_setting_value(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so that bytes past ASCII compare as 0x80 and up and print as two hex digits; a
    // newline becomes \x0A.
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            // Backslash, x, two digits and the closing zero.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

BootOptions BootOptions::from_host() {
    BootOptions options;
    options.clock = ClockMode::Real;
    if (auto time = host_setting("PC_TIME")) {
        // Only checked here, and kept as text; clock_start parses it again, since options can also
        // be filled in without from_host.
        if (!boot::parse_time_of_day(*time)) {
            throw std::runtime_error("PC_TIME must be HH:MM:SS, not " +
                                     quoted_setting_value(*time));
        }
        options.start_time = std::string(*time);
    }
    options.screen = screen_mode_setting();
    options.screen_dump_path = screen_dump_setting();
    options.environment_size = environment_size_setting(options.environment_size);
    options.program_time_limit = program_time_limit_setting();
    options.wait_limit = wait_limit_setting();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // The whole host environment is passed on, the PC_* settings included.
        options.environment.emplace_back(text);
        // PC_DRIVE_X=folder, X a letter.
        if (text.starts_with(DRIVE_SETTING_PREFIX) &&
            text.size() > DRIVE_SETTING_PREFIX.size() + 1 &&
            text[DRIVE_SETTING_PREFIX.size() + 1] == '=') {
            // In "PC_DRIVE_c=/data" the prefix is 9 long, so the letter is at 9, the "=" at 10 and
            // the folder from 11 on.
            char letter = text[DRIVE_SETTING_PREFIX.size()];
            if (letter >= 'a' && letter <= 'z') {
                letter = static_cast<char>(letter - 'a' + 'A');
            }
            auto folder = text.substr(DRIVE_SETTING_PREFIX.size() + 2);
            // Another character or an empty folder is passed over without an error. If both "c"
            // and "C" are set, the later entry wins.
            if (letter >= 'A' && letter <= 'Z' && !folder.empty()) {
                options.drives[letter] = std::string(folder);
            }
        }
    }
    options.keyboard_from_stdin = true;
    options.handle_signals = true;
    return options;
}

// Reads nothing from the host, so PC_* settings cannot change a test; both time limits stay off.
BootOptions BootOptions::for_tests() {
    BootOptions options;
    options.clock = ClockMode::Manual;
    options.screen = ScreenMode::None;
    options.keyboard_from_stdin = false;
    options.handle_signals = false;
    return options;
}

namespace boot {

// Ties dos_finish to the object's lifetime, so it also runs when a part built later throws during
// boot.
DosSession::DosSession(const BootOptions& options) {
    dos_start(options);
}
DosSession::~DosSession() {
    dos_finish();
}

ScreenSession::ScreenSession(const BootOptions& options) {
    screen_start(options);
}
ScreenSession::~ScreenSession() {
    // A program's exit path has done it already; a machine torn down without one has not.
    if (!screen_finished()) {
        screen_finish();
    }
}

}  // namespace boot

// In boot order; destroyed in reverse, so the timer thread stops first and the terminal is
// restored before DOS closes its files.
struct Machine::Parts {
    // A program's signal handling when asked for (break signals, and the guards that give the
    // terminal back), in its place in the order.
    struct OptionalBreakSignals {
        explicit OptionalBreakSignals(bool wanted) {
            if (wanted) {
                signals.emplace();
                guards.emplace();
            }
        }
        std::optional<boot::BreakSignals> signals;
        std::optional<boot::ProcessGuards> guards;
    };

    // The members without an initializer here (bios, dos_handler, wake) are still built in their
    // declared place, between the clock and the signals.
    explicit Parts(const BootOptions& options)
        : running(options),
          clock(options.clock, clock_start(options)),
          signals(options.handle_signals),
          dos(options),
          keyboard(options.keyboard_from_stdin),
          screen(options) {
        if (options.clock == ClockMode::Real) {
            // Started once all other members exist, so the thread never runs beside a half-built
            // machine. A manual clock gets no thread.
            timer.emplace();
        }
    }

    // Must stay first: it clears memory, which would wipe the tick count and vectors that later
    // members put there. It is also destroyed last, holding the claim until the other parts are
    // gone.
    RunningMachine running;
    boot::Clock clock;
    boot::BiosHandlers bios;
    boot::DosHandler dos_handler;
    boot::WakeChannel wake;
    OptionalBreakSignals signals;
    boot::DosSession dos;
    boot::KeyboardInput keyboard;
    boot::ScreenSession screen;
    std::optional<boot::TimerThread> timer;
};

// Parts gets options_, not the argument, because the published pointer must stay good for the
// machine's whole life. options_ is declared before parts_, so it is built first and outlives it.
Machine::Machine(const BootOptions& options)
    : options_(options), parts_(std::make_unique<Parts>(options_)) {}

// Defined here because unique_ptr can delete Parts only where the type is complete.
Machine::~Machine() = default;

// The reference is good only while that machine lives; do not keep it past tear-down.
const BootOptions& boot_options() {
    const BootOptions* options = running_options.load();
    if (options == nullptr) {
        throw std::logic_error("no machine is running");
    }
    return *options;
}

}  // namespace pc
