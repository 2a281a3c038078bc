// The host parameter, option and environment look-ups, and what load_settings stores where.

#include "ping/network_configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "driverapi/driver_interface.h"
#include "pc/dos_environment.h"
#include "ping/driver_access.h"
#include "tests/ping/ping_fixture.h"

namespace {

namespace layout = driverapi::driver_info;
using driverapi::IpAddress;

// Feeds parameters and environment variables to the look-ups and checks which source wins, then
// what reaches the current driver info block. A test calls given first, runs the look-up or the
// load, and reads the block back by field offset. The command line, the environment and the block
// outlast a single call, so a test that goes through several rounds resets what it must not carry
// over.
class NetworkConfigurationTest : public PingTest {
  protected:
    void given(std::vector<std::string> parameters,
               std::vector<std::pair<std::string, std::string>> environment = {}) {
        // The parameters are moved into the fixture first, so the strings handed to
        // set_command_line live as long as the test. Environment variables are only added: those
        // from an earlier call stay set.
        parameters_ = std::move(parameters);
        ping::set_command_line(parameters_);
        for (const auto& [name, value] : environment) {
            ASSERT_TRUE(pc::dos::set_environment(name, value)) << name;
        }
    }

    std::vector<std::string> parameters_;
};

TEST_F(NetworkConfigurationTest, TheBuiltInBlock) {
    EXPECT_EQ(ping::info_address(layout::LOCAL_ADDRESS), IpAddress{});
    EXPECT_EQ(ping::info_address(layout::NAME_SERVER), IpAddress{});
    EXPECT_EQ(ping::info_word(layout::reserved_word(0)), 1068);
    EXPECT_EQ(ping::info_word(layout::reserved_word(1)), 1048);
    EXPECT_EQ(ping::info_word(layout::reserved_word(2)), 60);
    EXPECT_EQ(ping::info_word(layout::MSS), 512);
    EXPECT_EQ(ping::info_word(layout::RWIN), 4096);
    EXPECT_EQ(ping::info_word(layout::FLAGS), 0);
    EXPECT_EQ(ping::info_domain_list(), "");
}

TEST_F(NetworkConfigurationTest, TheHostIsTheFirstParameterThatIsNoOption) {
    given({"-d", "host.example", "-dns=10.0.0.1", "second"});
    // The index counts just the parameters without a leading dash, so -d and -dns are passed over
    // and second is number 2, not 4. An index past the last one gives an empty text.
    EXPECT_EQ(ping::plain_parameter(1), "host.example");
    EXPECT_EQ(ping::plain_parameter(2), "second");
    EXPECT_EQ(ping::plain_parameter(3), "");
    given({"host.example", "-d"});
    EXPECT_EQ(ping::plain_parameter(1), "host.example");
    given({"-d"});
    EXPECT_EQ(ping::plain_parameter(1), "");
}

TEST_F(NetworkConfigurationTest, OptionsBeforeTheEnvironment) {
    given({"-DNS=10.0.0.1", "-mss", "-Domain=Lab.Example", "-dns=10.0.0.9"},
          {{"DNS", "10.0.0.2"}, {"RWIN", "2000"}, {"GATEWAY", ""}});
    EXPECT_EQ(ping::option_value("dns"), "10.0.0.1");  // the first matching option
    // An option without an equals sign is present with an empty value, which is not the same as
    // ABSENT_SETTING.
    EXPECT_EQ(ping::option_value("mss"), "");
    EXPECT_EQ(ping::option_value("domain"), "Lab.Example");  // values keep their case
    // RWIN is set only in the environment, which option_value does not consult; setting_value
    // below does.
    EXPECT_EQ(ping::option_value("rwin"), ping::ABSENT_SETTING);
    EXPECT_EQ(ping::setting_value("dns"), "10.0.0.1");
    EXPECT_EQ(ping::setting_value("rwin"), "2000");
    EXPECT_EQ(ping::setting_value("gateway"), ping::ABSENT_SETTING);  // empty counts as missing
    EXPECT_EQ(ping::setting_value("time"), ping::ABSENT_SETTING);
}

TEST_F(NetworkConfigurationTest, AnEnvironmentNameIsCutTo31Characters) {
    const std::string key(40, 'k');
    // The key's 40 small letters must find this variable of 31 capitals.
    given({}, {{std::string(31, 'K'), "cut"}});
    EXPECT_EQ(ping::setting_value(key), "cut");
}

TEST_F(NetworkConfigurationTest, WhatLoadSettingsStores) {
    struct Case {
        std::vector<std::string> parameters;
        std::vector<std::pair<std::string, std::string>> environment;
        size_t offset;
        uint32_t value;  // an address's 32-bit value, or a 16-bit field
    };
    // Addresses are turned into plain numbers so that one table can hold them beside the 16-bit
    // fields.
    const auto address = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        return IpAddress::from_octets(a, b, c, d).value();
    };
    // Within one key the command line beats the environment, but a later key beats an earlier one
    // from either source: MYGATEWAY in the environment replaces -gateway. Numbers are held to a
    // range, 16 to 1024 for MSS and 16 to 4096 for RWIN. Text that is no number counts as 0 and so
    // ends at 16, and $200 is hexadecimal for 512.
    const Case cases[] = {
        {{"-netmask=255.255.0.0"}, {}, layout::NETMASK, address(255, 255, 0, 0)},
        {{"-gateway=10.0.0.1", "-mygateway=10.0.0.2"}, {}, layout::GATEWAY, address(10, 0, 0, 2)},
        {{"-gateway=10.0.0.1"}, {{"MYGATEWAY", "10.0.0.3"}}, layout::GATEWAY, address(10, 0, 0, 3)},
        {{"-dns=10.0.0.1"}, {{"DNS", "10.0.0.2"}}, layout::NAME_SERVER, address(10, 0, 0, 1)},
        {{},
         {{"DNS", "10.0.0.2"}, {"DNS-HOST", "10.0.0.4"}},
         layout::NAME_SERVER,
         address(10, 0, 0, 4)},
        {{"-time=300.1.2.3"}, {}, layout::TIME_SERVER, address(44, 1, 2, 3)},
        {{"-time-host=10.1"}, {}, layout::TIME_SERVER, address(10, 1, 0, 0)},
        {{"-netmask=abc"}, {}, layout::NETMASK, 0},
        {{"-mss"}, {}, layout::MSS, 16},
        {{}, {{"MSS", "2000"}}, layout::MSS, 1024},
        {{"-mss=$200"}, {}, layout::MSS, 512},
        {{}, {{"RWIN", "8"}}, layout::RWIN, 16},
        {{"-rwin=5000"}, {}, layout::RWIN, 4096},
        {{"-rwin=x"}, {}, layout::RWIN, 16},
    };
    for (const Case& c : cases) {
        // A new block for each row, so a value stored by the row before cannot pass for this
        // one's.
        ping::install_builtin_driver_info(ping::state.current_driver_info);
        given(c.parameters, c.environment);
        EXPECT_EQ(ping::load_settings(), "");
        const uint32_t stored = c.offset == layout::MSS || c.offset == layout::RWIN
                                    ? ping::info_word(c.offset)
                                    : ping::info_address(c.offset).value();
        EXPECT_EQ(stored, c.value) << c.offset << " " << ::testing::PrintToString(c.parameters);
        // An empty value counts as missing, so this keeps a row's variables from reaching the next
        // row.
        for (const auto& variable : c.environment) {
            pc::dos::set_environment(variable.first, "");
        }
    }
}

TEST_F(NetworkConfigurationTest, TheDomainListTheIpTextAndTheSwitchD) {
    const std::string long_list(300, 'x');
    given({"-ip=10.0.0.7", "-Domain=" + long_list, "-d"}, {{"MYIP", "Host.LAN"}});
    EXPECT_EQ(ping::apply_settings(), "host.lan");  // the later key wins, in lower case
    // 300 characters go in and 255 are kept.
    EXPECT_EQ(ping::info_domain_list(), long_list.substr(0, 255));
    EXPECT_EQ(ping::info_word(layout::FLAGS), 0x0099);

    // Clears the flags and the long list, so the checks below see only what the second load
    // stored.
    ping::install_builtin_driver_info(ping::state.current_driver_info);
    given({"-domain=Lab.Example, other"});
    // MYIP is still in the environment from the first round, so the same text comes back without
    // an option for it.
    EXPECT_EQ(ping::apply_settings(), "host.lan");
    EXPECT_EQ(ping::info_domain_list(), "Lab.Example, other");
    EXPECT_EQ(ping::info_word(layout::FLAGS), 0);  // no "d" given
}

}  // namespace
