#include "driverapi/ip_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using driverapi::IpAddress;

// Every reader of a dotted quad rests on these two: the form (four groups of one to three
// digits) and the parse (the form with each group a byte). The service address check takes the
// form alone; the written form is what to_string gives back unchanged.
TEST(DottedQuad, FormParseAndWrittenFormAcceptAndRefuse) {
    struct Case {
        std::string_view text;
        bool form;
        std::optional<IpAddress> address;
        bool written;
    };
    const auto ip = IpAddress::from_octets;
    const std::optional<IpAddress> refused;
    const Case table[] = {
        {"192.168.0.1", true, ip(192, 168, 0, 1), true},
        {"0.0.0.0", true, IpAddress(0), true},
        {"255.255.255.255", true, IpAddress(0xFFFFFFFF), true},
        {"001.002.003.004", true, ip(1, 2, 3, 4), false},  // leading zeros are read
        {"010.0.0.255", true, ip(10, 0, 0, 255), false},
        {"1.2.3.00", true, ip(1, 2, 3, 0), false},
        {"256.0.0.1", true, refused, false},  // the form, but not a byte
        {"999.999.999.999", true, refused, false},
        {"0001.2.3.4", false, refused, false},  // four digits
        {"192.168.0", false, refused, false},   // three groups
        {"1.2..4", false, refused, false},      // an empty group
        {".1.2.3", false, refused, false},
        {"1.2.3.4.", false, refused, false},  // a fourth dot
        {"1.2.3.4.5", false, refused, false},
        {" 1.2.3.4", false, refused, false},  // blanks are not trimmed
        {"1.2.3.4 ", false, refused, false},
        {"1.2.3.4\t", false, refused, false},
        {"+1.2.3.4", false, refused, false},  // no sign
        {"1.2.3.-4", false, refused, false},
        {"1.2.3.x", false, refused, false},
        {"1.2.3.4<br>", false, refused, false},  // trailing text
        {"", false, refused, false},
        {"1", false, refused, false},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
        EXPECT_EQ(driverapi::dotted_quad_groups(c.text).has_value(), c.form);
        EXPECT_EQ(IpAddress::parse(c.text), c.address);
        const auto parsed = IpAddress::parse(c.text);
        EXPECT_EQ(parsed && driverapi::to_string(*parsed) == c.text, c.written);
    }
}

TEST(DottedQuad, FormKeepsGroupsAboveAByte) {
    const auto groups = driverapi::dotted_quad_groups("999.0.256.07");
    ASSERT_TRUE(groups);
    EXPECT_EQ(*groups, (std::array<uint16_t, 4>{999, 0, 256, 7}));
}

TEST(DottedQuad, WrittenFirstOctetFirstWithoutLeadingZeros) {
    EXPECT_EQ(driverapi::to_string(IpAddress::from_octets(192, 168, 0, 1)), "192.168.0.1");
    EXPECT_EQ(driverapi::to_string(IpAddress(0)), "0.0.0.0");
    EXPECT_EQ(driverapi::to_string(IpAddress(0xFFFFFFFF)), "255.255.255.255");
    EXPECT_EQ(driverapi::to_string(IpAddress(0x0A000064)), "100.0.0.10");
}

}  // namespace
