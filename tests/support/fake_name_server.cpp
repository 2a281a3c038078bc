#include "tests/support/fake_name_server.h"

#include <algorithm>

#include "driverapi/driver_interface.h"
#include "pc/memory.h"
#include "tests/support/dns_reply.h"

namespace testing_support {

namespace function = driverapi::function;
using driverapi::ErrorCode;

FakeNameServer::FakeNameServer(StandinDriver& standin, Replies replies)
    : standin_(standin), replies_(std::move(replies)) {
    install();
}

void FakeNameServer::install() {
    standin_.on_call(function::UDP_SEND, [this](Registers& regs) {
        last_query = std::string(pc::text_at({regs.es, regs.di}, regs.cx));
        asked.push_back(dns::question_name(last_query));
        const std::vector<std::string> replies = replies_(last_query);
        waiting.assign(replies.begin(), replies.end());
        regs.set_dl(0);
    });
    standin_.on_call(function::UDP_STATUS, [this](Registers& regs) {
        // The default answer gives DL 0 and a cleared block at ES:DI but also sets AX to 0, so the
        // size goes in after it.
        standin_.default_answer(regs);
        regs.ax = waiting.empty() ? 0 : static_cast<uint16_t>(waiting.front().size());
    });
    standin_.on_call(function::UDP_RECEIVE, [this](Registers& regs) {
        // Called before the queue is looked at, so what the hook puts into waiting can still
        // answer this receive.
        if (before_receive) {
            before_receive();
        }
        if (waiting.empty()) {
            regs.ax = 0;
            regs.set_dl(driverapi::dl_code(ErrorCode::Timeout));
            return;
        }
        std::string datagram = std::move(waiting.front());
        waiting.pop_front();
        // As the driver does, a datagram longer than the room is cut to it, and DL says so.
        const bool cut = datagram.size() > regs.cx;
        datagram.resize(std::min<size_t>(datagram.size(), regs.cx));
        pc::write_text({regs.es, regs.di}, datagram);
        regs.ax = static_cast<uint16_t>(datagram.size());
        regs.set_dl(cut ? driverapi::dl_code(ErrorCode::BufferOverflow) : 0);
    });
}

}  // namespace testing_support
