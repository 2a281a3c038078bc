// The driver client's DNS reply reader (dns_answer_address). The input's first two bytes are the
// length of the question the reply should carry, the rest is the reply. An address it gives is
// the data of a 4-byte answer record inside the reply, after the header and the question; a
// reply that is no response to the query's identifier gives none.

#include "netclient/dns_resolver.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"

using driverapi::IpAddress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const auto question_length = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const std::string_view reply = fuzz_support::as_text(data + 2, size - 2);
    // The identifier of the query: the reply's own, so that the records are read.
    const uint16_t id =
        reply.size() >= 2 ? static_cast<uint16_t>((uint8_t(reply[0]) << 8) | uint8_t(reply[1])) : 0;
    const IpAddress found = netclient::dns_answer_address(reply, question_length, id);
    if (!found.is_zero()) {
        const std::string octets{char(found.octet(0)), char(found.octet(1)), char(found.octet(2)),
                                 char(found.octet(3))};
        // The address is record data: behind the header, the question and a record's fixed part.
        const size_t first_data = 12 + size_t{question_length} + 12;
        FUZZ_CHECK(reply.size() >= first_data + 4);
        FUZZ_CHECK(reply.find(octets, first_data) != std::string_view::npos);
        FUZZ_CHECK((uint8_t(reply[2]) & 0x80) != 0);  // a response
    }
    // Another identifier: no answer to this query.
    FUZZ_CHECK(netclient::dns_answer_address(reply, question_length, uint16_t(id + 1)).is_zero());
    return 0;
}
