#include "netkern/driver.h"

#include <csignal>
#include <mutex>
#include <stdexcept>

#include "netkern/settings.h"

namespace netkern {

namespace {

using driverapi::dl_code;
namespace info = driverapi::driver_info;
namespace fn = driverapi::function;

// TCP wait limits come in seconds; a negative one means no wait.
WaitLimit seconds_limit(uint16_t dx) {
    int16_t seconds = static_cast<int16_t>(dx);
    return std::chrono::seconds(seconds > 0 ? seconds : 0);
}

// Datagram wait limits come in clock ticks, 1193180 / 65536 a second.
WaitLimit ticks_limit(uint16_t dx) {
    return WaitLimit(uint64_t{dx} * 1000 * 65536 / 1193180);
}

IpAddress address_in(const Registers& regs) {
    return IpAddress::from_words(regs.di, regs.si);
}

void return_far(Registers& regs, FarPtr at) {
    regs.es = at.segment;
    regs.di = at.offset;
}

void return_error(Registers& regs, ErrorCode error) {
    regs.set_dl(dl_code(error));
}

// A handle not open, or of another kind, is looked up before the count and the buffer, so the
// call fails with TCP_BadHandle whatever else it carries.
void return_bad_handle(Registers& regs) {
    regs.ax = 0;
    return_error(regs, ErrorCode::BadHandle);
}

DatagramKind datagram_kind(uint8_t function) {
    return function >= fn::number_of(fn::IP_OPEN) ? DatagramKind::RawIp : DatagramKind::Udp;
}

sigset_t all_signals() {
    sigset_t all;
    sigfillset(&all);
    return all;
}

}  // namespace

// Holds the driver's mark and the critical flag for the length of one call, however the call
// ends. The mark is taken before the call goes on, so a second entry (a tick handler's call on
// the timer thread, a call nested in a host callback) finds it taken and goes no further.
class ResidentDriver::InsideDriver {
  public:
    enum class Entry {
        // A call of the program: where the driver's late push holds the mark, the call waits for
        // it (a few host calls) instead of failing as a call nested in another would.
        Call,
        // The idle wait's look at the connections, under the late push's lock.
        IdleWait,
        // The late push. It leaves the callers' flag byte alone, so that a program never spins
        // on it meanwhile: its call waits for the late push instead.
        LatePush,
    };

    InsideDriver(ResidentDriver& driver, Entry entry) : driver_(driver), entry_(entry) {
        std::atomic<bool>& inside = driver_.inside_call_;
        if (entry_ == Entry::Call) {
            // The late push says it is inside before it takes the mark, and counts its pass
            // once it has given the mark back, before it says it is inside no more: a call that
            // found the mark taken while no late push is inside looks again if a pass ended
            // meanwhile, and only otherwise takes itself for a call nested in another.
            for (;;) {
                const uint64_t passes = driver_.late_push_passes_.load();
                if ((entered_ = !inside.exchange(true))) {
                    break;
                }
                if (driver_.late_push_inside_.load()) {
                    std::lock_guard wait(driver_.late_push_mutex_);
                } else if (driver_.late_push_passes_.load() == passes) {
                    break;
                }
            }
        } else {
            entered_ = !inside.exchange(true);
        }
        if (entered_ && entry_ != Entry::LatePush) {
            driver_.memory_.set_critical(true);
        }
    }
    ~InsideDriver() {
        if (!entered_) {
            return;
        }
        if (entry_ == Entry::LatePush) {
            driver_.inside_call_.store(false);
            driver_.late_push_passes_.fetch_add(1);
            return;
        }
        driver_.memory_.set_critical(false);
        driver_.inside_call_.store(false);
        // Only once the mark is free: see late_push.
        driver_.hand_over_missed_late_push();
    }
    InsideDriver(const InsideDriver&) = delete;
    InsideDriver& operator=(const InsideDriver&) = delete;

    bool entered() const { return entered_; }

  private:
    ResidentDriver& driver_;
    Entry entry_;
    bool entered_ = false;
};

// Every signal is blocked on the late push's thread: they go to the program's flow instead.
ResidentDriver::ResidentDriver(const Settings& settings)
    : settings_(settings),
      tcp_(settings_, handles_, memory_),
      datagrams_(settings_, handles_, memory_),
      late_push_timer_("push timer", all_signals(), [this] { late_push(); }) {
    fill_info_block();
}

ResidentDriver::~ResidentDriver() {
    stop_late_push();
}

void ResidentDriver::stop_late_push() {
    late_push_timer_.stop();
}

void ResidentDriver::arm_late_push() {
    if (tcp_.holds_back() && !late_push_armed_.exchange(true)) {
        late_push_timer_.set_after(HELD_BACK_LIMIT);
    }
}

void ResidentDriver::late_push() {
    late_push_runs_.fetch_add(1);
    late_push_armed_.store(false);
    std::lock_guard hold(late_push_mutex_);
    late_push_inside_.store(true);
    if (!push_late_if_free()) {
        // The call inside may have found this late push still set when it ended, and so set
        // none of its own. The miss is marked before the mark is looked at once more, and the
        // call looks for the miss after it has given the mark up; with both in one order, at
        // least one side sees the other: this look finds the mark free, or the call sets the
        // late push again as it leaves. Meanwhile nothing wakes this thread.
        late_push_missed_.store(true);
        if (push_late_if_free()) {
            late_push_missed_.store(false);
        } else {
            late_pushes_that_found_a_call_.fetch_add(1);
        }
    }
    // Only once the mark is free again: a call that finds it taken waits while this is set.
    late_push_inside_.store(false);
}

bool ResidentDriver::push_late_if_free() {
    InsideDriver inside(*this, InsideDriver::Entry::LatePush);
    if (!inside.entered()) {
        return false;
    }
    tcp_.push_held_back_without_wait();
    arm_late_push();
    return true;
}

void ResidentDriver::hand_over_missed_late_push() {
    // Set whether or not the call left bytes held back: what it left is the late push's to
    // look at, under the mark.
    if (late_push_missed_.load() && late_push_missed_.exchange(false) &&
        !late_push_armed_.exchange(true)) {
        late_push_timer_.set_after(HELD_BACK_LIMIT);
    }
}

void ResidentDriver::fill_info_block() {
    InfoBlockView block = memory_.info();
    block.set_address(info::LOCAL_ADDRESS, settings_.address);
    block.set_address(info::NETMASK, settings_.netmask);
    block.set_address(info::GATEWAY, settings_.gateway);
    block.set_address(info::NAME_SERVER, settings_.name_server);
    block.set_address(info::TIME_SERVER, IpAddress());
    for (size_t n = 0; n < info_values::RESERVED_WORDS.size(); ++n) {
        block.set_word(info::reserved_word(n), info_values::RESERVED_WORDS[n]);
    }
    block.set_word(info::MSS, info_values::MSS);
    block.set_word(info::RWIN, info_values::RWIN);
    block.set_word(info::FLAGS, info_values::FLAGS);
    block.set_domain_list(domain_list_text(settings_.domains));
}

std::span<std::byte> ResidentDriver::caller_buffer(const Registers& regs, size_t count) {
    return pc::bytes_at(FarPtr{regs.es, regs.di}, count);
}

// The idle wait's looks at the connections hold the late push's lock: on its own thread it would
// otherwise send, and abort a connection, under them.
void ResidentDriver::collect_idle_fds(std::vector<pollfd>& fds) const {
    std::lock_guard no_late_push(late_push_mutex_);
    tcp_.collect_idle_fds(fds);
    datagrams_.collect_idle_fds(fds);
}

bool ResidentDriver::input_awaits_status() const {
    std::lock_guard no_late_push(late_push_mutex_);
    return tcp_.input_awaits_status();
}

void ResidentDriver::push_held_back() {
    std::lock_guard no_late_push(late_push_mutex_);
    InsideDriver inside(*this, InsideDriver::Entry::IdleWait);
    if (inside.entered()) {
        tcp_.push_held_back();
    }
}

void ResidentDriver::report_idle_fds(std::span<const pollfd> fds) {
    std::lock_guard no_late_push(late_push_mutex_);
    // Not while a call is inside (a tick handler's, on the timer thread): what stays is only a
    // reason to look once more.
    InsideDriver inside(*this, InsideDriver::Entry::IdleWait);
    if (inside.entered()) {
        tcp_.report_idle_fds(fds);
    }
}

void ResidentDriver::handle_call(Registers& regs) {
    // The flag byte is the callers' to read; the driver keeps its own mark, so its check adds
    // no reads of the byte.
    InsideDriver inside(*this, InsideDriver::Entry::Call);
    if (!inside.entered()) {
        return_error(regs, ErrorCode::Critical);
        return;
    }
    try {
        // All of the background work in the poll; in every other call what the last idle wait
        // saw ready, so that a server's calls do not each look at every socket again.
        if (regs.ah() == driverapi::function::number_of(fn::POLL)) {
            tcp_.service();
        } else {
            tcp_.service_on_call();
        }
        // Bytes held back go out before anything but the next send of the same connection, or
        // its close, whose end of the stream pushes them.
        const bool same_stream =
            (regs.ah() == fn::number_of(fn::TCP_SEND) && (regs.al() == 4 || regs.al() == 6)) ||
            (regs.ah() == fn::number_of(fn::TCP_CLOSE) && regs.al() == 1);
        tcp_.push_held_back(same_stream ? regs.bx : 0);
        dispatch(regs);
        arm_late_push();
    } catch (const std::out_of_range&) {
        // A buffer at ES:DI that runs past the end of memory.
        return_error(regs, ErrorCode::BadCall);
    }
}

void ResidentDriver::dispatch(Registers& regs) {
    const uint8_t function = regs.ah();
    const uint8_t sub = regs.al();
    switch (function) {
        // AH=00h AL=FFh information: -> AL 0, ES:DI information block
        case fn::number_of(fn::INFORMATION):
            if (sub != fn::subfunction_of(fn::INFORMATION)) {
                break;
            }
            regs.set_al(0);
            return_far(regs, info_block());
            return return_error(regs, ErrorCode::NoError);

        // AH=02h poll: the pending work runs on entry to every call
        case fn::number_of(fn::POLL):
            if (sub != 0) {
                break;
            }
            return return_error(regs, ErrorCode::NoError);

        // AH=03h critical flag: -> ES:DI flag byte, nonzero while inside the driver
        case fn::number_of(fn::CRITICAL_FLAG):
            if (sub != 0) {
                break;
            }
            return_far(regs, critical_flag());
            return return_error(regs, ErrorCode::NoError);

        // AH=10h TCP open, AL=0 active: BX local port, CX remote port, DI:SI address, DX wait s;
        //                  AL=1 passive: BX local port -> BX handle, AX local port
        case fn::number_of(fn::TCP_OPEN): {
            if (sub > 1) {
                break;
            }
            OpenResult opened =
                sub == 0 ? tcp_.open(regs.bx, address_in(regs), regs.cx, seconds_limit(regs.dx))
                         : tcp_.listen(regs.bx);
            regs.bx = opened.handle;
            regs.ax = opened.local_port;
            return return_error(regs, opened.error);
        }

        // AH=11h AL=1 TCP close: BX handle, DX wait s (returns at once; draining goes on behind)
        case fn::number_of(fn::TCP_CLOSE):
            if (sub != 1) {
                break;
            }
            return return_error(regs, tcp_.close(regs.bx));

        // AH=12h TCP receive, AL=1 what is there / AL=2 a full buffer: BX, CX room, DX wait s,
        //                     ES:DI buffer -> AX bytes stored
        case fn::number_of(fn::TCP_RECEIVE): {
            if (sub != 1 && sub != 2) {
                break;
            }
            if (!tcp_.owns(regs.bx)) {
                return return_bad_handle(regs);
            }
            size_t room = std::min<size_t>(regs.cx, driverapi::MAX_TRANSFER);
            TransferResult got =
                tcp_.receive(regs.bx, caller_buffer(regs, room), seconds_limit(regs.dx),
                             sub == 1 ? ReceiveMode::Available : ReceiveMode::Fill);
            regs.ax = got.count;
            return return_error(regs, got.error);
        }

        // AH=13h TCP send, AL=4 / AL=6 (push; every send is pushed): BX, CX count, DX wait s,
        //                  ES:DI data -> AX bytes sent
        case fn::number_of(fn::TCP_SEND): {
            if (sub != 4 && sub != 6) {
                break;
            }
            if (!tcp_.owns(regs.bx)) {
                return return_bad_handle(regs);
            }
            if (regs.cx > driverapi::MAX_TRANSFER) {
                return return_error(regs, ErrorCode::BufferOverflow);
            }
            ErrorCode error =
                tcp_.send(regs.bx, caller_buffer(regs, regs.cx), seconds_limit(regs.dx));
            regs.ax = error == ErrorCode::NoError ? regs.cx : 0;
            return return_error(regs, error);
        }

        // AH=14h TCP status: BX -> DH state, AX bytes waiting, CX bytes not yet acknowledged,
        //                   ES:DI session record
        case fn::number_of(fn::TCP_STATUS): {
            if (sub != 0) {
                break;
            }
            TcpStatusResult status = tcp_.status(regs.bx);
            regs.set_dh(status.error == ErrorCode::NoError ? static_cast<uint8_t>(status.state)
                                                           : 0);
            regs.ax = status.bytes_waiting;
            regs.cx = status.unacknowledged;
            if (status.error == ErrorCode::NoError) {
                return_far(regs, status.record);
            }
            return return_error(regs, status.error);
        }

        // AH=20h UDP open: BX local port, CX remote port, DI:SI address -> BX handle, AX port
        case fn::number_of(fn::UDP_OPEN): {
            if (sub != 0) {
                break;
            }
            OpenResult opened = datagrams_.open_udp(regs.bx, address_in(regs), regs.cx);
            regs.bx = opened.handle;
            regs.ax = opened.local_port;
            return return_error(regs, opened.error);
        }

        // AH=30h raw IP open: BX protocol (1), DI:SI address -> BX handle
        case fn::number_of(fn::IP_OPEN): {
            if (sub != 0) {
                break;
            }
            OpenResult opened = datagrams_.open_ip(regs.bx, address_in(regs));
            regs.bx = opened.handle;
            return return_error(regs, opened.error);
        }

        // AH=21h / 31h UDP / raw IP close: BX handle
        case fn::number_of(fn::UDP_CLOSE):
        case fn::number_of(fn::IP_CLOSE):
            if (sub != 0) {
                break;
            }
            return return_error(regs, datagrams_.close(regs.bx, datagram_kind(function)));

        // AH=22h / 32h receive: BX, CX size, DX wait ticks, ES:DI buffer -> AX bytes received
        case fn::number_of(fn::UDP_RECEIVE):
        case fn::number_of(fn::IP_RECEIVE): {
            if (sub != 0) {
                break;
            }
            if (!datagrams_.owns(regs.bx, datagram_kind(function))) {
                return return_bad_handle(regs);
            }
            size_t room = std::min<size_t>(regs.cx, driverapi::MAX_TRANSFER);
            TransferResult got = datagrams_.receive(
                regs.bx, datagram_kind(function), caller_buffer(regs, room), ticks_limit(regs.dx));
            regs.ax = got.count;
            return return_error(regs, got.error);
        }

        // AH=23h / 33h send: BX, CX count, ES:DI data (BP and SI carry nothing) -> AX bytes sent
        case fn::number_of(fn::UDP_SEND):
        case fn::number_of(fn::IP_SEND): {
            if (sub != 0) {
                break;
            }
            if (!datagrams_.owns(regs.bx, datagram_kind(function))) {
                return return_bad_handle(regs);
            }
            if (regs.cx > driverapi::MAX_TRANSFER) {
                return return_error(regs, ErrorCode::BufferOverflow);
            }
            TransferResult sent =
                datagrams_.send(regs.bx, datagram_kind(function), caller_buffer(regs, regs.cx));
            regs.ax = sent.count;
            return return_error(regs, sent.error);
        }

        // AH=24h / 34h status: BX -> AX size of the datagram waiting, CX datagrams waiting,
        //                      ES:DI 10-byte block
        case fn::number_of(fn::UDP_STATUS):
        case fn::number_of(fn::IP_STATUS): {
            if (sub != 0) {
                break;
            }
            DatagramStatusResult status = datagrams_.status(regs.bx, datagram_kind(function));
            regs.ax = status.next_size;
            regs.cx = status.queued;
            if (status.error == ErrorCode::NoError) {
                return_far(regs, status.block);
            }
            return return_error(regs, status.error);
        }

        default:
            break;
    }
    return_error(regs, ErrorCode::BadCall);
}

}  // namespace netkern
