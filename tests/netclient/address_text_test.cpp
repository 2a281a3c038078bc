#include "netclient/address_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using driverapi::IpAddress;

TEST(ErrorNames, EveryCodeHasItsName) {
    const std::pair<uint16_t, std::string_view> table[] = {
        {0, "TCP_NoError"},
        {1, "TCP_BadCall"},
        {2, "TCP_Critical"},
        {3, "TCP_NoHandles"},
        {4, "TCP_BadHandle"},
        {5, "TCP_Timeout"},
        {6, "TCP_BadSession"},
        {7, "TCP_NotAttached"},
        {8, "TCP_AlreadyAttached"},
        {9, "TCP_BufferOverflow"},
        {10, "TCP_BufferSizeError"},
        {11, "TCP_DriverNotLoaded"},
        {12, "TCP_BadConnectionNumber"},
        {13, "TCP_UnknownError"},
        {255, "TCP_UnknownError"},
        {static_cast<uint16_t>(-1), "TCP_UnknownError"},
    };
    for (auto [code, name] : table) {
        EXPECT_EQ(tcp_error_name(code), name) << code;
    }
}

TEST(AddressText, DottedQuadFromLowestByteUp) {
    const std::pair<IpAddress, std::string_view> table[] = {
        {IpAddress::from_octets(192, 168, 0, 1), "192.168.0.1"},
        {IpAddress(0), "0.0.0.0"},
        {IpAddress(0xFFFFFFFF), "255.255.255.255"},
        {IpAddress::from_octets(10, 0, 100, 9), "10.0.100.9"},
    };
    for (auto [address, text] : table) {
        EXPECT_EQ(ip_to_text(address), text);
    }
}

TEST(AddressText, ParsesDottedQuadsAndGivesZeroForAnythingElse) {
    const IpAddress one_two_three_four = IpAddress::from_octets(1, 2, 3, 4);
    const std::pair<std::string_view, IpAddress> table[] = {
        {"192.168.0.1", IpAddress::from_octets(192, 168, 0, 1)},
        {"1.2.3.4", one_two_three_four},
        {"001.002.003.004", one_two_three_four},
        {"010.0.0.255", IpAddress::from_octets(10, 0, 0, 255)},
        {"255.255.255.255", IpAddress(0xFFFFFFFF)},
        {"0.0.0.0", IpAddress(0)},
        {"192.168.0", IpAddress(0)},   // a part is empty
        {"1.2..4", IpAddress(0)},      // a part is empty
        {".1.2.3", IpAddress(0)},      // a part is empty
        {"1.2.3.4.5", IpAddress(0)},   // a fourth dot
        {"1.2.3.4.", IpAddress(0)},    // a fourth dot
        {" 1.2.3.4", IpAddress(0)},    // a blank
        {"1.2.3.4 ", IpAddress(0)},    // a blank
        {"1.2.3.x", IpAddress(0)},     // not a digit
        {"256.0.0.1", IpAddress(0)},   // above 255
        {"1.2.3.999", IpAddress(0)},   // above 255
        {"0001.2.3.4", IpAddress(0)},  // four digits
        {"", IpAddress(0)},
        {"1", IpAddress(0)},
    };
    for (auto [text, address] : table) {
        EXPECT_EQ(text_to_ip(text), address) << '"' << text << '"';
    }
}

TEST(AddressText, RoundTrips) {
    for (uint32_t value : {0x0100007Fu, 0xDEADBEEFu, 0x00FF00FFu}) {
        EXPECT_EQ(text_to_ip(ip_to_text(IpAddress(value))), IpAddress(value));
    }
}

}  // namespace
