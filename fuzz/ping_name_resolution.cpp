// ping's DNS reply reader (dns_lookup, read_dns_name), with the stand-in driver answering the
// query with the input as the name server's reply (its identifier set to the query's). An
// address taken is the data of an answer record of a response without error, and a name read
// never takes its reader outside the reply.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driverapi/driver_interface.h"
#include "fuzz/fuzz_support.h"
#include "pc/bios.h"
#include "pc/memory.h"
#include "ping/driver_access.h"
#include "ping/name_resolution.h"
#include "ping/network_configuration.h"
#include "ping/ping_program.h"
#include "tests/support/standin_driver.h"

using driverapi::IpAddress;
using driverapi::Registers;

namespace {

const IpAddress NAME_SERVER = IpAddress::from_octets(10, 0, 0, 53);

struct Ping {
    fuzz_support::FuzzMachine machine{"fuzz-ping-dns"};
    pc::MemoryBlock builtin_info{driverapi::driver_info::SIZE};
    std::optional<testing_support::StandinDriver> driver;
    std::string reply;

    Ping() {
        ping::reset_ping_state();
        ping::install_builtin_driver_info(builtin_info.address());
        driver.emplace();
        FUZZ_CHECK(ping::locate_driver());
        driver->set_info_address(driverapi::driver_info::NAME_SERVER, NAME_SERVER);
        driver->on_call(driverapi::function::UDP_RECEIVE, [this](Registers& regs) {
            // Each datagram comes a second after the last, so a reply that is not the answer
            // (too short to carry the identifier) ends the wait at its limit, not never.
            pc::manual_clock::advance_ms(1000);
            std::string answer = reply;
            if (answer.size() >= 2) {
                answer[0] = static_cast<char>(ping::state.dns_query_id >> 8);
                answer[1] = static_cast<char>(ping::state.dns_query_id & 0xFF);
            }
            answer.resize(std::min<size_t>(answer.size(), regs.cx));
            pc::write_text({regs.es, regs.di}, answer);
            regs.ax = static_cast<uint16_t>(answer.size());
            regs.set_dl(0);
        });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Ping ping_machine;
    ping_machine.driver->clear_calls();
    ping_machine.reply = std::string(fuzz_support::as_text(data, size));

    const IpAddress before = IpAddress::from_octets(203, 0, 113, 9);
    IpAddress address = before;
    const bool found = ping::dns_lookup("host.example", address);
    const std::string_view received =
        std::string_view(ping_machine.reply).substr(0, std::min(size, ping::DNS_MESSAGE_SIZE));
    if (found) {
        FUZZ_CHECK(received.size() >= 12 + 10 + 4);
        FUZZ_CHECK((uint8_t(received[2]) & 0x80) != 0 && (uint8_t(received[3]) & 0x0F) == 0);
        const std::string octets{char(address.octet(0)), char(address.octet(1)),
                                 char(address.octet(2)), char(address.octet(3))};
        FUZZ_CHECK(received.find(octets, 12) != std::string_view::npos);
    } else {
        FUZZ_CHECK(address == before);
    }

    // A name anywhere in the reply: the first byte says where it starts.
    if (size >= 1) {
        const std::span<const uint8_t> message(data + 1, size - 1);
        size_t position = message.empty() ? 0 : data[0] % message.size();
        bool ok = true;
        const std::string name = ping::read_dns_name(message, position, ok);
        if (ok) {
            FUZZ_CHECK(position <= message.size());
            FUZZ_CHECK(name.size() <= (ping::DNS_NAME_POINTERS_MAX + 1) * message.size());
        } else {
            FUZZ_CHECK(name.empty());
        }
    }
    return 0;
}
