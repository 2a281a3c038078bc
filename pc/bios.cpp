#include "pc/bios.h"

#include <signal.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "pc/host_timer.h"
#include "pc/idle.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/machine_parts.h"
#include "pc/memory.h"
#include "pc/program.h"

namespace pc {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr uint64_t PIT_HZ = 1193180;
constexpr uint64_t PIT_COUNTS_PER_TICK = 65536;

// The manual clock counts in millionths of a PIT count, so that ticks, milliseconds and
// microseconds are all whole numbers of its unit and advancing it never rounds.
constexpr uint64_t UNITS_PER_US = PIT_HZ;
constexpr uint64_t UNITS_PER_SECOND = PIT_HZ * 1'000'000;
constexpr uint64_t UNITS_PER_TICK = PIT_COUNTS_PER_TICK * 1'000'000;
constexpr uint64_t UNITS_PER_DAY = UNITS_PER_SECOND * SECONDS_PER_DAY;
static_assert(UNITS_PER_DAY / UNITS_PER_TICK == TICKS_PER_DAY);

// The timer thread fires this long after the tick count goes up, so that it sees the new count.
constexpr auto TICK_MARGIN = 100us;
// A real BIOS wait sleeps in slices this long so that a break is noticed during it.
constexpr auto WAIT_SLICE = 10ms;
// How late the host may end a sleep of the BIOS wait. Its default (50 us) lets every short
// wait run long, which a program that paces its output by many short waits pays each time.
constexpr unsigned long WAIT_TIMER_SLACK_NS = 1000;
// How late the host typically wakes a sleeping thread, slack aside.
constexpr auto WAKE_UP_LATENCY = 50us;

struct ClockState {
    std::atomic<ClockMode> mode{ClockMode::Manual};
    // Real clock: the time of day at boot and the host's steady time then.
    double boot_seconds = 0;
    SteadyClock::time_point boot_steady{};
    // Manual clock.
    std::atomic<uint64_t> manual_units{0};
    std::atomic<uint64_t> manual_day{0};
    std::atomic<uint64_t> waited_us{0};
    // The tick count and the day it belongs to, as the BIOS last brought them up to the clock.
    std::atomic<uint32_t> ticks{0};
    std::atomic<uint64_t> day{0};
    std::atomic<bool> midnight_passed{false};
};

ClockState clock_state;

// Who raises the timer interrupt of a tick: the timer thread, or the main flow when its idle
// wait ends at the tick (the timer thread would otherwise wake it right after it woke itself).
// The timer thread sleeps on a host timer set a little after the main flow's own limit; the main
// flow, having raised a tick, sets it on to the next one, so that the timer thread wakes only at
// a tick the main flow spends busy.
struct TickHandOff {
    std::mutex mutex;
    // The timer thread's host timer, while the thread runs.
    HostTimerThread* timer = nullptr;
    // The tick (day and count) the interrupt was last raised for.
    uint64_t raised_for = 0;
};

TickHandOff tick_hand_off;

// How long after the main flow's own limit the timer thread raises a tick that is still due.
constexpr auto TIMER_THREAD_GRACE = 1ms;

struct ClockReading {
    uint64_t day = 0;
    double seconds = 0;  // since midnight
    uint32_t ticks = 0;
};

uint32_t ticks_for_units(uint64_t units) {
    return static_cast<uint32_t>(std::min<uint64_t>(units / UNITS_PER_TICK, TICKS_PER_DAY - 1));
}

double real_clock_total_seconds() {
    std::chrono::duration<double> elapsed = SteadyClock::now() - clock_state.boot_steady;
    return clock_state.boot_seconds + elapsed.count();
}

ClockReading read_clock() {
    if (clock_state.mode.load() == ClockMode::Manual) {
        uint64_t units = clock_state.manual_units.load();
        return {clock_state.manual_day.load(), double(units) / double(UNITS_PER_SECOND),
                ticks_for_units(units)};
    }
    double total = real_clock_total_seconds();
    double day = std::floor(total / SECONDS_PER_DAY);
    double seconds = total - day * SECONDS_PER_DAY;
    return {static_cast<uint64_t>(day), seconds, ticks_for_seconds(seconds)};
}

// What INT 08h does to the BIOS data area: the tick count follows the clock, and the midnight
// flag goes up when the day has changed since the last update.
void bring_tick_count_up_to_clock() {
    ClockReading now = read_clock();
    if (clock_state.day.exchange(now.day) != now.day) {
        clock_state.midnight_passed.store(true);
        write8(BIOS_MIDNIGHT_FLAG, 1);
    }
    clock_state.ticks.store(now.ticks);
    write32(BIOS_TICK_COUNT, now.ticks);
}

void require_manual_clock() {
    if (clock_state.mode.load() != ClockMode::Manual) {
        throw std::logic_error("the manual clock is not running");
    }
}

void set_manual_units(uint64_t units) {
    clock_state.manual_units.store(units % UNITS_PER_DAY);
    bring_tick_count_up_to_clock();
}

void advance_manual_units(uint64_t units) {
    uint64_t total = clock_state.manual_units.load() + units;
    clock_state.manual_day.fetch_add(total / UNITS_PER_DAY);
    set_manual_units(total);
}

uint64_t current_tick() {
    const ClockReading now = read_clock();
    return now.day * TICKS_PER_DAY + now.ticks;
}

// The timer interrupt, once for a tick however many may raise it; the caller holds the hand-off.
bool raise_timer_interrupt_if_due() {
    const uint64_t tick = current_tick();
    if (tick == tick_hand_off.raised_for) {
        return false;
    }
    tick_hand_off.raised_for = tick;
    timer_interrupt();
    return true;
}

// Sleeps to an absolute time on the host's monotonic clock (the steady clock's), so that time
// spent between the slices is not added to the wait, with a small timer slack on the waiting
// thread. The host wakes a sleeper some tens of microseconds late even so; the last stretch is
// therefore spent watching the clock instead, which costs a few per cent of a core while a
// program paces itself by short waits and makes every wait end on time.
void sleep_until_deadline(SteadyClock::time_point deadline) {
    thread_local const bool slack_set = ::prctl(PR_SET_TIMERSLACK, WAIT_TIMER_SLACK_NS) == 0;
    static_cast<void>(slack_set);
    for (auto now = SteadyClock::now(); deadline - now > WAKE_UP_LATENCY;
         now = SteadyClock::now()) {
        const timespec until =
            as_monotonic_timespec(std::min(deadline - WAKE_UP_LATENCY, now + WAIT_SLICE));
        // An interrupted sleep (a signal) goes round again after the break check.
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        check_break();
    }
    while (SteadyClock::now() < deadline) {
    }
}

}  // namespace

uint32_t bios_tick_count() {
    return clock_state.ticks.load();
}

uint32_t ticks_for_seconds(double seconds_since_midnight) {
    double seconds = std::fmod(seconds_since_midnight, SECONDS_PER_DAY);
    if (seconds < 0) {
        seconds += SECONDS_PER_DAY;
    }
    double ticks = std::floor(seconds * double(PIT_HZ) / double(PIT_COUNTS_PER_TICK));
    return static_cast<uint32_t>(std::min<double>(ticks, TICKS_PER_DAY - 1));
}

void timer_interrupt() {
    Registers regs;
    int86(TIMER_VECTOR, regs);
}

void bios_wait(uint32_t microseconds) {
    check_break();
    if (clock_state.mode.load() == ClockMode::Manual) {
        clock_state.waited_us.fetch_add(microseconds);
        advance_manual_units(uint64_t{microseconds} * UNITS_PER_US);
        return;
    }
    if (microseconds == 0) {
        return;  // nothing to sleep (a wait cut to nothing by PC_WAIT_LIMIT)
    }
    before_host_sleep();
    sleep_until_deadline(SteadyClock::now() + std::chrono::microseconds(microseconds));
}

void delay_ms(uint32_t milliseconds) {
    // Whole waits of at most UINT32_MAX microseconds each.
    constexpr uint32_t MAX_MS_PER_WAIT = UINT32_MAX / 1000;
    do {
        uint32_t part = std::min(milliseconds, MAX_MS_PER_WAIT);
        bios_wait(part * 1000);
        milliseconds -= part;
    } while (milliseconds > 0);
}

TimeOfDay time_of_day() {
    ClockReading now = read_clock();
    auto hundredths = static_cast<int>(now.seconds * 100);
    return {hundredths / 360000, hundredths / 6000 % 60, hundredths / 100 % 60, hundredths % 100};
}

namespace manual_clock {

void set_time(int hours, int minutes, int seconds) {
    require_manual_clock();
    set_manual_units((uint64_t(hours) * 3600 + uint64_t(minutes) * 60 + uint64_t(seconds)) *
                     UNITS_PER_SECOND);
}

void set_ticks(uint32_t ticks) {
    require_manual_clock();
    set_manual_units(uint64_t{ticks} * UNITS_PER_TICK);
}

void advance_ms(uint32_t milliseconds) {
    require_manual_clock();
    advance_manual_units(uint64_t{milliseconds} * 1000 * UNITS_PER_US);
}

void advance_ticks(uint32_t ticks) {
    require_manual_clock();
    advance_manual_units(uint64_t{ticks} * UNITS_PER_TICK);
}

uint64_t waited_us() {
    return clock_state.waited_us.load();
}

}  // namespace manual_clock

void sound(uint32_t) {}
void no_sound() {}

namespace boot {

std::optional<double> parse_time_of_day(std::string_view text) {
    auto two_digits = [&](size_t at, int limit) -> std::optional<int> {
        if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' ||
            text[at + 1] > '9') {
            return std::nullopt;
        }
        int value = (text[at] - '0') * 10 + (text[at + 1] - '0');
        return value < limit ? std::optional(value) : std::nullopt;
    };
    auto hours = two_digits(0, 24);
    auto minutes = two_digits(3, 60);
    auto seconds = two_digits(6, 60);
    if (!hours || !minutes || !seconds || text[2] != ':' || text[5] != ':') {
        return std::nullopt;
    }
    double fraction = 0;
    if (text.size() > 8) {
        std::string_view digits = text.substr(9);
        if (text[8] != '.' || digits.empty() || digits.size() > 6 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        double scale = 0.1;
        for (char c : digits) {
            fraction += (c - '0') * scale;
            scale /= 10;
        }
    }
    return *hours * 3600.0 + *minutes * 60.0 + *seconds + fraction;
}

double host_time_of_day() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + now.tv_nsec / 1e9;
}

bool manual_clock_running() {
    return clock_state.mode.load() == ClockMode::Manual;
}

std::chrono::nanoseconds time_to_next_tick() {
    if (manual_clock_running()) {
        return std::chrono::nanoseconds::zero();
    }
    // Ticks start again at midnight, so the next one is the next whole tick of the day or
    // midnight, whichever comes first.
    double total = real_clock_total_seconds();
    double seconds = total - std::floor(total / SECONDS_PER_DAY) * SECONDS_PER_DAY;
    double next_tick = (std::floor(seconds * double(PIT_HZ) / double(PIT_COUNTS_PER_TICK)) + 1) *
                       double(PIT_COUNTS_PER_TICK) / double(PIT_HZ);
    double wait_s = std::max(0.0, std::min<double>(next_tick, SECONDS_PER_DAY) - seconds);
    return std::chrono::nanoseconds(static_cast<int64_t>(wait_s * 1e9) + 1);
}

std::chrono::nanoseconds time_to_next_timer_interrupt() {
    return time_to_next_tick() + TICK_MARGIN;
}

Clock::Clock(ClockMode mode, double start_seconds_since_midnight) {
    clock_state.mode.store(mode);
    clock_state.waited_us.store(0);
    clock_state.midnight_passed.store(false);
    clock_state.day.store(0);
    clock_state.manual_day.store(0);
    clock_state.boot_steady = SteadyClock::now();
    clock_state.boot_seconds = start_seconds_since_midnight;
    clock_state.manual_units.store(
        static_cast<uint64_t>(start_seconds_since_midnight * double(UNITS_PER_SECOND)) %
        UNITS_PER_DAY);
    bring_tick_count_up_to_clock();
}

Clock::~Clock() {
    clock_state.mode.store(ClockMode::Manual);
    clock_state.manual_units.store(0);
    clock_state.ticks.store(0);
}

namespace {

// The host timer to the next tick's interrupt, a little after the main flow's own limit.
void set_timer_thread_to_next_tick() {
    tick_hand_off.timer->set_at(SteadyClock::now() + time_to_next_timer_interrupt() +
                                TIMER_THREAD_GRACE);
}

sigset_t break_signal_set() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : BREAK_SIGNALS) {
        sigaddset(&signals, signal);
    }
    return signals;
}

// At a tick the main flow spends busy.
void timer_thread_expiry() {
    std::lock_guard lock(tick_hand_off.mutex);
    if (raise_timer_interrupt_if_due()) {
        wake_idle();
    }
    set_timer_thread_to_next_tick();
}

}  // namespace

// Only the break signals are blocked on the thread: they go to the program's flow instead.
TimerThread::TimerThread()
    : timer_("timer thread's host timer", break_signal_set(), timer_thread_expiry) {
    std::lock_guard lock(tick_hand_off.mutex);
    tick_hand_off.timer = &timer_;
    tick_hand_off.raised_for = current_tick();
    set_timer_thread_to_next_tick();
}

TimerThread::~TimerThread() {
    {
        // Due at once: the thread wakes, sees the stop and ends.
        std::lock_guard lock(tick_hand_off.mutex);
        timer_.request_stop();
    }
    timer_.stop();
    std::lock_guard lock(tick_hand_off.mutex);
    tick_hand_off.timer = nullptr;
}

IdleTicks::IdleTicks() {
    std::lock_guard lock(tick_hand_off.mutex);
    if (tick_hand_off.timer != nullptr && raise_timer_interrupt_if_due()) {
        set_timer_thread_to_next_tick();
    }
}

IdleTicks::~IdleTicks() {
    std::lock_guard lock(tick_hand_off.mutex);
    if (tick_hand_off.timer != nullptr && raise_timer_interrupt_if_due()) {
        set_timer_thread_to_next_tick();
    }
}

}  // namespace boot

// The BIOS's interrupt handlers.
namespace {

// Registers.flags bit of the zero flag, which INT 16h AH=01h answers in.
constexpr uint16_t ZERO_FLAG = 0x0040;
// AH of a BIOS's "function not supported" answer.
constexpr uint8_t BIOS_UNSUPPORTED = 0x86;

void timer_handler(Registers& regs) {
    // INT 08h: tick count at 0040:006C up to the clock, midnight flag at 0040:0070, then INT 1Ch.
    bring_tick_count_up_to_clock();
    int86(USER_TICK_VECTOR, regs);
}

void user_tick_handler(Registers&) {
    // INT 1Ch: nothing; the vector programs save, hook and chain to.
}

void wait_handler(Registers& regs) {
    switch (regs.ah()) {
        // AH=86h wait: CX:DX microseconds, at most PC_WAIT_LIMIT -> CF clear
        case bios::WAIT_FUNCTION: {
            uint32_t microseconds = (uint32_t{regs.cx} << 16) | regs.dx;
            if (const auto& limit = boot_options().wait_limit) {
                microseconds =
                    static_cast<uint32_t>(std::min<int64_t>(microseconds, limit->count()));
            }
            bios_wait(microseconds);
            regs.set_carry(false);
            break;
        }
        default:
            regs.set_ah(BIOS_UNSUPPORTED);
            regs.set_carry(true);
            break;
    }
}

void keyboard_handler(Registers& regs) {
    switch (regs.ah()) {
        // AH=00h read key: waits -> AL character, AH scan code (0: keys come as bytes)
        case KEYBOARD_READ_FUNCTION:
            regs.ax = read_key();
            break;
        // AH=01h check key: -> ZF clear and AX the key (left in the buffer), or ZF set
        case KEYBOARD_CHECK_FUNCTION:
            if (key_pressed()) {
                regs.ax = boot::peek_key().value_or(0);
                regs.flags &= static_cast<uint16_t>(~ZERO_FLAG);
            } else {
                regs.flags |= ZERO_FLAG;
            }
            break;
        default:
            regs.set_carry(true);
            break;
    }
}

void time_of_day_handler(Registers& regs) {
    switch (regs.ah()) {
        // AH=00h read clock: -> CX:DX ticks since midnight, AL midnight flag (then cleared)
        case TIME_OF_DAY_READ_FUNCTION: {
            uint32_t ticks = bios_tick_count();
            regs.cx = static_cast<uint16_t>(ticks >> 16);
            regs.dx = static_cast<uint16_t>(ticks & 0xFFFF);
            bool midnight = clock_state.midnight_passed.exchange(false);
            write8(BIOS_MIDNIGHT_FLAG, 0);
            regs.set_al(midnight ? 1 : 0);
            break;
        }
        default:
            regs.set_carry(true);
            break;
    }
}

}  // namespace

namespace boot {

BiosHandlers::BiosHandlers()
    : timer_(TIMER_VECTOR, "BIOS timer", timer_handler),
      user_tick_(USER_TICK_VECTOR, "BIOS user tick", user_tick_handler),
      wait_(BIOS_WAIT_VECTOR, "BIOS system services", wait_handler),
      keyboard_(KEYBOARD_VECTOR, "BIOS keyboard", keyboard_handler),
      time_of_day_(TIME_OF_DAY_VECTOR, "BIOS time of day", time_of_day_handler) {}

}  // namespace boot

}  // namespace pc
