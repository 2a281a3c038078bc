// The NETKERN* settings and the host files their defaults come from.

#include "netkern/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace netkern_test {
namespace {

using driverapi::IpAddress;
using netkern::HostDefaults;
using netkern::Settings;

// Feeds the settings parser from a map in place of the process environment, and the host file
// parsers from literal text, so most results do not depend on the machine. Each parse starts from
// given host defaults, which the named settings then override, and a bad value surfaces as a
// runtime_error whose text is checked. The listen address tests are the exception: they ask the
// real host which addresses it has.
Settings parse(const std::map<std::string, std::string>& environment,
               const HostDefaults& defaults = {}) {
    return netkern::parse_settings(
        [&](std::string_view name) -> std::optional<std::string> {
            // A missing name gives nullopt, while a name set to an empty string gives that empty
            // string. The parser needs the difference: unset keeps the default, empty may clear it
            // or be refused.
            auto found = environment.find(std::string(name));
            return found == environment.end() ? std::nullopt
                                              : std::optional<std::string>(found->second);
        },
        defaults);
}

IpAddress ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return IpAddress::from_octets(a, b, c, d);
}

TEST(SettingsTest, DefaultsComeFromTheHostAndTheTable) {
    HostDefaults host;
    host.address = ip(192, 168, 7, 20);
    host.netmask = ip(255, 255, 255, 0);
    host.gateway = ip(192, 168, 7, 1);
    host.name_server = ip(192, 168, 7, 53);
    host.domains = {"home.arpa"};
    Settings s = parse({}, host);
    EXPECT_EQ(s.vector, 0x61);
    EXPECT_EQ(s.address, host.address);
    EXPECT_EQ(s.netmask, host.netmask);
    EXPECT_EQ(s.gateway, host.gateway);
    EXPECT_EQ(s.name_server, host.name_server);
    EXPECT_EQ(s.domains, host.domains);
    EXPECT_EQ(s.listen_address, ip(127, 0, 0, 1));
    // Without a setting, port 80 is already mapped to 8080, so an empty NETKERN_LISTEN_PORTS has
    // something to clear.
    EXPECT_EQ(s.listen_ports, (netkern::PortMap{{80, 8080}}));
    EXPECT_TRUE(s.remote_ports.empty());
    EXPECT_EQ(s.listen_port_for(80), 8080);
    EXPECT_EQ(s.listen_port_for(81), 81);  // unmapped ports listen on themselves
    EXPECT_EQ(s.remote_port_for(53), 53);
}

// The check receives the whole Settings, so one table can cover fields of different types.
struct GoodCase {
    std::string name, value;
    std::function<void(const Settings&)> check;
};

// The interrupt number is read as hexadecimal with or without the prefix: "65" means 0x65, not
// decimal 65, which would be 0x41. "off" leaves the optional vector empty.
TEST(SettingsTest, GoodValuesParse) {
    const GoodCase cases[] = {
        {"NETKERN", "0x65", [](auto& s) { EXPECT_EQ(s.vector, 0x65); }},
        {"NETKERN", "65", [](auto& s) { EXPECT_EQ(s.vector, 0x65); }},
        {"NETKERN", "0X7F", [](auto& s) { EXPECT_EQ(s.vector, 0x7F); }},
        {"NETKERN", "off", [](auto& s) { EXPECT_FALSE(s.vector); }},
        {"NETKERN_ADDRESS", "10.0.0.2", [](auto& s) { EXPECT_EQ(s.address, ip(10, 0, 0, 2)); }},
        {"NETKERN_NETMASK", "255.255.0.0",
         [](auto& s) { EXPECT_EQ(s.netmask, ip(255, 255, 0, 0)); }},
        {"NETKERN_GATEWAY", "10.0.0.1", [](auto& s) { EXPECT_EQ(s.gateway, ip(10, 0, 0, 1)); }},
        {"NETKERN_DNS", "9.9.9.9", [](auto& s) { EXPECT_EQ(s.name_server, ip(9, 9, 9, 9)); }},
        {"NETKERN_DNS", "none", [](auto& s) { EXPECT_EQ(s.name_server, IpAddress()); }},
        {"NETKERN_DOMAIN", "a.com,b.org c.net",
         [](auto& s) {
             EXPECT_EQ(s.domains, (std::vector<std::string>{"a.com", "b.org", "c.net"}));
         }},
        {"NETKERN_DOMAIN", "", [](auto& s) { EXPECT_TRUE(s.domains.empty()); }},
        {"NETKERN_LISTEN", "0.0.0.0", [](auto& s) { EXPECT_EQ(s.listen_address, IpAddress()); }},
        {"NETKERN_LISTEN_PORTS", "80=18080, 81=18081",
         [](auto& s) {
             EXPECT_EQ(s.listen_ports, (netkern::PortMap{{80, 18080}, {81, 18081}}));
         }},
        {"NETKERN_LISTEN_PORTS", "", [](auto& s) { EXPECT_TRUE(s.listen_ports.empty()); }},
        {"NETKERN_REMOTE_PORTS", "53=5353,80=8000",
         [](auto& s) {
             EXPECT_EQ(s.remote_port_for(53), 5353);
             EXPECT_EQ(s.remote_port_for(80), 8000);
         }},
    };
    HostDefaults host;
    // A default domain is given so that the empty NETKERN_DOMAIN case proves something: the list
    // must end up empty instead of keeping from.host.
    host.domains = {"from.host"};
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        c.check(parse({{c.name, c.value}}, host));
    }
}

// The cases cover numbers out of range (0x20 and 0x80 for the vector, 70000 for a port), malformed
// addresses and pairs, a zero port, and port 80 mapped twice, which is refused rather than letting
// one entry win.
TEST(SettingsTest, BadValuesNameTheirSetting) {
    const std::pair<std::string, std::string> cases[] = {
        {"NETKERN", "0x20"},
        {"NETKERN", "0x80"},
        {"NETKERN", "sixty"},
        {"NETKERN", ""},
        {"NETKERN_ADDRESS", "1.2.3"},
        {"NETKERN_ADDRESS", "1.2.3.256"},
        {"NETKERN_ADDRESS", "1.2.3.4.5"},
        {"NETKERN_NETMASK", "host"},
        {"NETKERN_GATEWAY", "1..2.3"},
        {"NETKERN_DNS", "nameserver"},
        {"NETKERN_LISTEN", "localhost"},
        {"NETKERN_DOMAIN", "bad;name"},
        {"NETKERN_DOMAIN", std::string(300, 'a')},
        {"NETKERN_LISTEN_PORTS", "80"},
        {"NETKERN_LISTEN_PORTS", "80=x"},
        {"NETKERN_LISTEN_PORTS", "80=70000"},
        {"NETKERN_LISTEN_PORTS", "0=80"},
        {"NETKERN_LISTEN_PORTS", "80=1,80=2"},
        {"NETKERN_REMOTE_PORTS", "=53"},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name + "=" + value);
        try {
            parse({{name, value}});
            // ADD_FAILURE does not leave the test, so the remaining cases still run after one
            // value is wrongly accepted.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            // rfind with position 0 can match only at the start, so this is a prefix test: the
            // message must begin with the setting's name and a colon.
            EXPECT_EQ(std::string(error.what()).rfind(name + ": ", 0), 0u) << error.what();
        }
    }
}

TEST(SettingsTest, MessagesShowControlBytesEscaped) {
    try {
        // The value starts with a raw escape byte, which a terminal would act on if the message
        // printed it unchanged. The text must carry the four characters \x1B instead.
        parse({{"NETKERN_ADDRESS", "\x1b[2J"}});
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).find('\x1b'), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("\\x1B[2J"), std::string::npos);
    }
}

TEST(SettingsTest, ListenAddressMustBeOneOfTheHost) {
    EXPECT_NO_THROW(netkern::check_listen_address(ip(127, 0, 0, 1)));
    // The zero address stands for every address of the host, so it passes although no interface
    // carries it.
    EXPECT_NO_THROW(netkern::check_listen_address(IpAddress()));
    // A documentation address, on no host's interface.
    try {
        netkern::check_listen_address(ip(192, 0, 2, 1));
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "NETKERN_LISTEN: is no address of this host: \"192.0.2.1\"");
    }
}

// The addresses a listener is reached at are the ones the start-up line shows as URLs: each must
// be one a socket can really be bound to on this host.
TEST(SettingsTest, ListenAddressesAreTheAddressOrEveryAddressOfTheHost) {
    EXPECT_EQ(netkern::listen_addresses(ip(127, 0, 0, 1)),
              std::vector<IpAddress>{ip(127, 0, 0, 1)});
    // The zero address is expanded into real ones, loopback first. The zero address itself must
    // not appear, since nobody can connect to it as a URL.
    const auto every = netkern::listen_addresses(IpAddress());
    ASSERT_FALSE(every.empty());
    EXPECT_EQ(every.front(), ip(127, 0, 0, 1));
    for (size_t i = 0; i < every.size(); ++i) {
        EXPECT_NE(every[i], IpAddress());
        EXPECT_NO_THROW(netkern::check_listen_address(every[i]));
        // Comparing with the earlier entries alone meets each pair once and shows that no address
        // is listed twice.
        for (size_t j = 0; j < i; ++j) {
            EXPECT_NE(every[i], every[j]);
        }
    }
}

TEST(SettingsTest, ResolvConfGivesTheFirstIpv4NameServerAndTheLastSearchList) {
    auto r = netkern::parse_resolv_conf(
        "# generated\n"
        "nameserver ::1\n"
        "nameserver 192.168.1.53  # local\n"
        "nameserver 8.8.8.8\n"
        "domain old.example\n"
        "search corp.example lab.example\n"
        "options ndots:2\n");
    EXPECT_EQ(r.name_server, ip(192, 168, 1, 53));
    EXPECT_EQ(r.domains, (std::vector<std::string>{"corp.example", "lab.example"}));
    EXPECT_EQ(netkern::parse_resolv_conf("").name_server, IpAddress());
}

TEST(SettingsTest, DefaultRouteGivesTheGateway) {
    const char* table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    // The table writes addresses as little-endian hex: 0102A8C0 read from its last byte is C0 A8
    // 02 01, or 192.168.2.1. The first row has a nonzero destination, so it is a subnet route and
    // must be skipped.
    EXPECT_EQ(netkern::parse_default_route(table), ip(192, 168, 2, 1));
    // A table with no default route gives the zero address, not an error.
    EXPECT_EQ(netkern::parse_default_route("Iface\tDestination\n"), IpAddress());
}

TEST(SettingsTest, DomainListTextKeepsWholeNamesWithinTheBlock) {
    std::vector<std::string> names(30, std::string(9, 'd'));  // 30 x 10 characters with blanks
    std::string text = netkern::domain_list_text(names);
    // All 30 names would take 299 characters. At most 25 fit, 25 x 10 - 1 = 249, as a 26th would
    // make 259.
    EXPECT_LE(text.size(), 255u);
    // Whole names joined by single blanks give a length of 10n - 1, so the remainder is 9. A name
    // cut short would break that, and so would an empty text.
    EXPECT_EQ(text.size() % 10, 9u);  // ends on a whole name
}

}  // namespace
}  // namespace netkern_test
