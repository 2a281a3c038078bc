/*
 * Hooks an interrupt vector and answers the calls that arrive there through their registers. A
 * call is recorded first, then answered by the test's handler for its AX, else by the next
 * scripted answer, else by the default, which asks the TCP peers first; the registers it returns
 * with are recorded last. Scripted records, TCP status and datagram status share one block, so
 * each overwrites the one before. A read watch on the critical flag counts the reads and sets what
 * the flag holds.
 */
#include "tests/support/standin_driver.h"

#include <algorithm>

namespace testing_support {

namespace {

namespace function = driverapi::function;

// Room for a session record or a datagram status block, and more that a test may script.
constexpr size_t RECORD_SIZE = 64;
static_assert(RECORD_SIZE >= driverapi::session_record::SIZE);
static_assert(RECORD_SIZE >= driverapi::DATAGRAM_STATUS_SIZE);
// Local ports handed out for opens that ask for any port.
constexpr uint16_t FIRST_EPHEMERAL_PORT = 49152;

void write_string(FarPtr address, std::string_view text) {
    pc::write_text(address, text);
}

std::string string_at(FarPtr address, size_t count) {
    if (address.is_null()) {
        return {};
    }
    // CX is not a byte count in every function (a TCP open has the remote port there), so the
    // count is cut at the end of memory.
    count = std::min<size_t>(count, pc::MEMORY_SIZE - address.linear());
    return std::string(pc::text_at(address, count));
}

void point_es_di(Registers& regs, FarPtr address) {
    regs.es = address.segment;
    regs.di = address.offset;
}

// The PC watches one byte at a time: the stand-in whose flag is watched now.
const StandinDriver* flag_watcher = nullptr;

}  // namespace

StandinDriver::StandinDriver(uint8_t vector, std::string_view signature)
    : vector_(vector), info_(driverapi::driver_info::SIZE), flag_(1), record_(RECORD_SIZE) {
    hook_.emplace(vector_, "stand-in driver", [this](Registers& regs) { handle(regs); });
    auto stub = hook_->stub_bytes();
    size_t room = stub.size() - driverapi::SIGNATURE_OFFSET - 1;  // the stub's IRET stays
    std::transform(signature.begin(), signature.begin() + std::min(signature.size(), room),
                   stub.begin() + driverapi::SIGNATURE_OFFSET,
                   [](char c) { return static_cast<std::byte>(c); });
    watch_flag();
}

StandinDriver::~StandinDriver() {
    // Another stand-in's watch, set after this one's, stays.
    if (flag_watcher == this) {
        // The watch calls into this object, so it goes before the members do.
        pc::set_read_watch(flag_.address(), {});
        flag_watcher = nullptr;
    }
    // Unhooked by hand: scripts_ and handlers_ are declared after hook_ and would otherwise be
    // destroyed before it.
    hook_.reset();
}

void StandinDriver::watch_flag() {
    pc::set_read_watch(flag_.address(), [this] { on_flag_read(); });
    flag_watcher = this;
}

void StandinDriver::set_info_address(size_t offset, IpAddress address) {
    pc::write32(info_.address() + static_cast<uint16_t>(offset), address.value());
}

void StandinDriver::script(uint16_t ax, Answer answer) {
    // With A and B scripted, the calls get A, B, B and so on. Scripting C after B was given drops
    // B, and the next call gets C; before that, C queues behind B.
    Script& script = scripts_[ax];
    if (script.last_given) {
        script.answers.clear();
        script.last_given = false;
    }
    script.answers.push_back(std::move(answer));
}

void StandinDriver::on_call(uint16_t ax, std::function<void(Registers&)> handler) {
    handlers_[ax] = std::move(handler);
}

void StandinDriver::hold_critical_flag(int reads, std::function<void()> on_held_read) {
    held_reads_ = reads;
    on_held_read_ = std::move(on_held_read);
    pc::write8(flag_.address(), reads > 0 ? 1 : 0);
    watch_flag();
}

void StandinDriver::on_flag_read() {
    ++flag_reads_;
    if (held_reads_ > 0) {
        --held_reads_;
        pc::write8(flag_.address(), 1);
        if (on_held_read_) {
            on_held_read_();
        }
    } else {
        pc::write8(flag_.address(), 0);
    }
}

std::vector<RecordedCall> StandinDriver::calls_of(uint16_t ax) const {
    std::vector<RecordedCall> matching;
    // Matched on AX as the call came, since an answer may overwrite AX in out.
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(matching),
                 [ax](const RecordedCall& call) { return call.in.ax == ax; });
    return matching;
}

void StandinDriver::handle(Registers& regs) {
    // Recorded before answering; a nested call (which a test may provoke) comes after it.
    size_t index = calls_.size();
    calls_.push_back({regs, string_at({regs.es, regs.di}, regs.cx), {}, flag_reads_});

    if (auto handler = handlers_.find(regs.ax); handler != handlers_.end()) {
        handler->second(regs);
    } else if (auto found = scripts_.find(regs.ax);
               found != scripts_.end() && !found->second.answers.empty()) {
        Script& script = found->second;
        // Copied, because pop_front destroys the original.
        Answer answer = script.answers.front();
        if (script.answers.size() > 1) {
            script.answers.pop_front();
        } else {
            script.last_given = true;
        }
        apply(answer, regs);
    } else {
        default_answer(regs);
    }
    // Reached by index, because nested calls add to calls_, which may move its elements.
    calls_[index].out = regs;
}

// The order settles conflicts. Bytes go to the caller's ES:DI before a given DI replaces it, and a
// given AX beats the count: 10 bytes with CX 4 write 4 and set AX to 4 unless AX is given. A
// record's ES:DI comes last and beats a given DI.
void StandinDriver::apply(const Answer& answer, Registers& regs) {
    if (!answer.bytes_to_buffer.empty()) {
        size_t count = answer.bytes_to_buffer.size();
        if (regs.cx != 0) {
            count = std::min<size_t>(count, regs.cx);
        }
        write_string({regs.es, regs.di}, std::string_view(answer.bytes_to_buffer).substr(0, count));
        regs.ax = static_cast<uint16_t>(count);
    }
    for (auto [value, target] : {std::pair{answer.ax, &regs.ax}, std::pair{answer.bx, &regs.bx},
                                 std::pair{answer.cx, &regs.cx}, std::pair{answer.dx, &regs.dx},
                                 std::pair{answer.si, &regs.si}, std::pair{answer.di, &regs.di},
                                 std::pair{answer.bp, &regs.bp}}) {
        if (value) {
            *target = *value;
        }
    }
    // DL is set even when DX was given: DX 0x1234 with dl left at 0 ends as 0x1200.
    regs.set_dl(answer.dl);
    if (answer.dh) {
        regs.set_dh(*answer.dh);
    }
    if (answer.record) {
        auto record = record_.bytes();
        std::fill(record.begin(), record.end(), std::byte{0});
        write_string(record_.address(), std::string_view(*answer.record).substr(0, record.size()));
        point_es_di(regs, record_.address());
    }
}

void StandinDriver::fresh_handle(Registers& regs) {
    uint16_t handle = next_handle_++;
    // BX still holds the port asked for here; with 0, handle 1 gets port 49153. These handles are
    // counted apart from the TCP ones, so the two kinds can carry equal numbers.
    uint16_t local_port =
        regs.bx != 0 ? regs.bx : static_cast<uint16_t>(FIRST_EPHEMERAL_PORT + handle);
    regs.ax = local_port;
    regs.bx = handle;
}

// Handlers and scripts are not looked at here, so a test's handler may call this without coming
// back to itself.
void StandinDriver::default_answer(Registers& regs) {
    if (tcp_.answer(regs)) {
        return;
    }
    const uint16_t ax = regs.ax;
    regs.set_dl(0);
    switch (ax) {
        // information -> AL 0, ES:DI DriverInfo
        case function::INFORMATION:
            regs.set_al(0);
            point_es_di(regs, info_.address());
            break;
        // critical flag -> ES:DI flag byte
        case function::CRITICAL_FLAG:
            point_es_di(regs, flag_.address());
            break;
        // datagram opens -> BX handle, AX local port
        case function::UDP_OPEN:
        case function::IP_OPEN:
            fresh_handle(regs);
            break;
        // datagram status -> AX 0 waiting, ES:DI an empty block
        case function::UDP_STATUS:
        case function::IP_STATUS: {
            auto record = record_.bytes();
            // Cleared because a TCP status or a scripted record may have left bytes in the shared
            // block.
            std::fill(record.begin(), record.end(), std::byte{0});
            regs.ax = 0;
            regs.cx = 0;
            point_es_di(regs, record_.address());
            break;
        }
        // poll, datagram close, receive and send: nothing to do, nothing received
        case function::POLL:
        case function::UDP_CLOSE:
        case function::IP_CLOSE:
        case function::UDP_RECEIVE:
        case function::IP_RECEIVE:
        case function::UDP_SEND:
        case function::IP_SEND:
            regs.ax = 0;
            break;
        default:
            regs.set_dl(driverapi::dl_code(driverapi::ErrorCode::BadCall));
            break;
    }
}

}  // namespace testing_support
