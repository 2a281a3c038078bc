/*
 * Builds the Settings the driver starts with from the host's network state and the NETKERN*
 * environment variables. settings_from_host gathers the host's defaults, has parse_settings lay
 * the given variables over them, and finally tries the listen address with a real bind. The two
 * sources are treated differently: a bad variable throws std::runtime_error naming the setting,
 * while host files that are missing or hold unusable lines just leave a default unfilled. The
 * parsers work on text handed to them, so only the functions that fetch that text or ask about
 * interfaces and sockets touch the host.
 */
#include "netkern/settings.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "driverapi/driver_interface.h"
#include "netkern/host_socket.h"
#include "pc/machine.h"

namespace netkern {

namespace {

constexpr std::string_view BLANKS = " \t";

std::string_view trim(std::string_view text) {
    size_t first = text.find_first_not_of(BLANKS);
    // Text of blanks alone must stop here: substr with npos as its start would throw
    // std::out_of_range.
    if (first == std::string_view::npos) {
        return {};
    }
    size_t last = text.find_last_not_of(BLANKS);
    return text.substr(first, last - first + 1);
}

// Being noreturn, it lets callers use the parsed value right after their check without an else
// branch.
[[noreturn]] void bad_setting(std::string_view name, std::string_view why, std::string_view value) {
    throw std::runtime_error(std::string(name) + ": " + std::string(why) + " " +
                             pc::quoted_setting_value(value));
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
    Number value{};
    if (text.empty()) {
        return std::nullopt;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text has to be the number. "80x" stops early at the x, and "70000" read as
    // uint16_t reports an overflow; both come back empty.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Empty parts are dropped, so "a,,b" gives a and b. The parts are views into the text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    size_t position = 0;
    while (position < text.size()) {
        size_t next = text.find_first_of(separators, position);
        if (next == std::string_view::npos) {
            next = text.size();
        }
        if (next > position) {
            parts.push_back(text.substr(position, next - position));
        }
        // After the last part this is one past the size, which ends the loop.
        position = next + 1;
    }
    return parts;
}

bool is_domain_name(std::string_view name) {
    if (name.empty() || name.size() > driverapi::driver_info::DOMAIN_LIST_MAX) {
        return false;
    }
    // The unsigned type matters: std::isalnum is undefined for the negative values a plain char
    // can hold.
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) {
            return false;
        }
    }
    return true;
}

std::optional<uint8_t> parse_vector(std::string_view text) {
    std::string_view digits = text;
    // A bare "0x" keeps its prefix and is then refused, because parse_number stops at the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
    }
    // A vector is written in hex with or without "0x", as DOS drivers take it.
    auto value = parse_number<unsigned>(digits, 16);
    if (!value || *value < driverapi::FIRST_DRIVER_VECTOR ||
        *value > driverapi::LAST_DRIVER_VECTOR) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(*value);
}

// Turns "80=8080, 23=2323" into a map from the program's port to the host's or peer's port.
PortMap parse_port_map(std::string_view name, std::string_view text) {
    PortMap map;
    for (std::string_view entry : split(text, ",")) {
        entry = trim(entry);
        // split drops empty entries but not ones made of blanks, as in "80=8080, ,"; those are
        // passed over here.
        if (entry.empty()) {
            continue;
        }
        size_t equals = entry.find('=');
        std::optional<uint16_t> from;
        std::optional<uint16_t> to;
        if (equals != std::string_view::npos) {
            from = parse_number<uint16_t>(trim(entry.substr(0, equals)));
            to = parse_number<uint16_t>(trim(entry.substr(equals + 1)));
        }
        // An entry without an equals sign leaves both numbers empty and so is refused here too, as
        // is port 0 on either side.
        if (!from || !to || *from == 0 || *to == 0) {
            bad_setting(name, "expects port=port entries, not", entry);
        }
        // emplace keeps the first entry and reports the repeat. Only the left port must be unique;
        // two ports may share one target.
        if (!map.emplace(*from, *to).second) {
            bad_setting(name, "maps a port twice:", entry);
        }
    }
    return map;
}

IpAddress address_setting(std::string_view name, std::string_view text) {
    auto address = IpAddress::parse(trim(text));
    if (!address) {
        bad_setting(name, "expects a dotted-quad address, not", text);
    }
    return *address;
}

}  // namespace

// With 80=8080 in the map, 80 gives 8080, and an unmapped 81 stays 81.
uint16_t Settings::listen_port_for(uint16_t local_port) const {
    auto found = listen_ports.find(local_port);
    return found == listen_ports.end() ? local_port : found->second;
}

// TcpStack::open uses this for the host's connect only; the session record keeps the port the
// program asked for.
uint16_t Settings::remote_port_for(uint16_t remote_port) const {
    auto found = remote_ports.find(remote_port);
    return found == remote_ports.end() ? remote_port : found->second;
}

// The result fits the limit that InfoBlockView::set_domain_list asserts.
std::string domain_list_text(const std::vector<std::string>& domains) {
    std::string list;
    for (const std::string& name : domains) {
        // Counts the joining blank before any name but the first: 250 characters held and a name
        // of 5 need 256, one over a limit of 255.
        size_t needed = list.size() + (list.empty() ? 0 : 1) + name.size();
        if (needed > driverapi::driver_info::DOMAIN_LIST_MAX) {
            // Stops rather than skips, so the list stays an unbroken run of the first names and no
            // later, shorter one moves up.
            break;
        }
        list += (list.empty() ? "" : " ") + name;
    }
    return list;
}

// A variable that is not set leaves the default in place; one that is set but empty still counts
// as given and goes through its parser.
Settings parse_settings(const EnvironmentLookup& lookup, const HostDefaults& defaults) {
    Settings settings;
    settings.address = defaults.address;
    settings.netmask = defaults.netmask;
    settings.gateway = defaults.gateway;
    settings.name_server = defaults.name_server;
    settings.domains = defaults.domains;

    if (auto value = lookup("NETKERN")) {
        std::string_view text = trim(*value);
        if (text == "off" || text == "OFF" || text == "Off") {
            // An empty vector stands for a driver that is switched off.
            settings.vector.reset();
        } else if (auto vector = parse_vector(text)) {
            settings.vector = *vector;
        } else {
            bad_setting("NETKERN", "expects a vector from 0x60 to 0x7F or off, not", *value);
        }
    }
    if (auto value = lookup("NETKERN_ADDRESS")) {
        settings.address = address_setting("NETKERN_ADDRESS", *value);
    }
    if (auto value = lookup("NETKERN_NETMASK")) {
        settings.netmask = address_setting("NETKERN_NETMASK", *value);
    }
    if (auto value = lookup("NETKERN_GATEWAY")) {
        settings.gateway = address_setting("NETKERN_GATEWAY", *value);
    }
    if (auto value = lookup("NETKERN_DNS")) {
        // "none" stores the zero address, which overrides a name server found on the host. Only
        // this lower-case spelling is taken; others go to the address parser.
        settings.name_server =
            trim(*value) == "none" ? IpAddress() : address_setting("NETKERN_DNS", *value);
    }
    if (auto value = lookup("NETKERN_DOMAIN")) {
        // The given names replace the host's list instead of adding to it, so an empty value
        // leaves no domains.
        settings.domains.clear();
        for (std::string_view name : split(*value, ", \t")) {
            if (!is_domain_name(name)) {
                bad_setting("NETKERN_DOMAIN", "holds a name that is not a domain name:", name);
            }
            settings.domains.emplace_back(name);
        }
        // Starts with the blanks between the names: three names of 10 characters need 2 + 30 = 32.
        // The empty case is apart because 0 - 1 would wrap to a huge size_t.
        size_t joined = settings.domains.empty() ? 0 : settings.domains.size() - 1;
        for (const std::string& name : settings.domains) {
            joined += name.size();
        }
        // A list the user typed is refused when too long, where domain_list_text would quietly cut
        // it.
        if (joined > driverapi::driver_info::DOMAIN_LIST_MAX) {
            bad_setting("NETKERN_DOMAIN",
                        "is longer than the 255 characters the driver holds:", *value);
        }
    }
    if (auto value = lookup("NETKERN_LISTEN")) {
        settings.listen_address = address_setting("NETKERN_LISTEN", *value);
    }
    if (auto value = lookup("NETKERN_LISTEN_PORTS")) {
        settings.listen_ports = parse_port_map("NETKERN_LISTEN_PORTS", *value);
    }
    if (auto value = lookup("NETKERN_REMOTE_PORTS")) {
        settings.remote_ports = parse_port_map("NETKERN_REMOTE_PORTS", *value);
    }
    return settings;
}

ResolverDefaults parse_resolv_conf(std::string_view text) {
    ResolverDefaults result;
    bool have_name_server = false;
    for (std::string_view line : split(text, "\n")) {
        size_t comment = line.find_first_of("#;");
        if (comment != std::string_view::npos) {
            line = line.substr(0, comment);
        }
        // Counting \r as a separator keeps it off the last word of a line that ends in CR LF.
        auto words = split(line, " \t\r");
        if (words.empty()) {
            continue;
        }
        // The first name server that parses wins. One that does not leaves the flag clear, so the
        // next line gets its turn.
        if (words[0] == "nameserver" && words.size() > 1 && !have_name_server) {
            if (auto address = IpAddress::parse(words[1])) {
                result.name_server = *address;
                have_name_server = true;
            }
        } else if (words[0] == "search" || words[0] == "domain") {
            // As the host's resolver does: the last search or domain line wins.
            result.domains.clear();
            // Words that are no domain names are left out without an error, unlike those in
            // NETKERN_DOMAIN.
            for (size_t i = 1; i < words.size(); ++i) {
                if (is_domain_name(words[i])) {
                    result.domains.emplace_back(words[i]);
                }
            }
        }
    }
    return result;
}

IpAddress parse_default_route(std::string_view text) {
    for (std::string_view line : split(text, "\n")) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        auto fields = split(line, " \t");
        if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") {
            continue;
        }
        auto gateway = parse_number<uint32_t>(fields[2], 16);
        auto flags = parse_number<unsigned>(fields[3], 16);
        constexpr unsigned ROUTE_UP = 0x1;
        if (!gateway || !flags || (*flags & ROUTE_UP) == 0) {
            continue;
        }
        // The kernel prints the address as the native word holding the network's bytes.
        uint8_t octets[4];
        // Copying the bytes undoes the kernel's printing in either byte order. On a little-endian
        // host 0100000A lies in memory as 0A 00 00 01, giving the octets 10, 0, 0 and 1.
        std::memcpy(octets, &*gateway, sizeof octets);
        return IpAddress::from_octets(octets[0], octets[1], octets[2], octets[3]);
    }
    return IpAddress();
}

namespace {

// A file that cannot be opened reads as empty text, from which the parsers return their defaults.
std::string read_file(const char* path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

HostDefaults host_defaults() {
    HostDefaults defaults;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
        for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
            // ifa_addr is null for an interface without an address, so it is tested before its
            // family is read.
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET ||
                (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
                continue;
            }
            sockaddr_in address;
            // Copied rather than cast, so that the generic sockaddr is not read through a pointer
            // to another type.
            std::memcpy(&address, entry->ifa_addr, sizeof address);
            defaults.address = address_of(address);
            if (entry->ifa_netmask) {
                sockaddr_in mask;
                std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
                defaults.netmask = address_of(mask);
            }
            // The first interface that fits is taken, so address and netmask belong together.
            break;
        }
        ::freeifaddrs(interfaces);
    }
    defaults.gateway = parse_default_route(read_file("/proc/net/route"));
    ResolverDefaults resolver = parse_resolv_conf(read_file("/etc/resolv.conf"));
    defaults.name_server = resolver.name_server;
    defaults.domains = resolver.domains;
    return defaults;
}

void check_listen_address(IpAddress address) {
    // Binding to port 0 asks the host for the address alone, and listens on nothing. A host that
    // makes no socket at all leaves that to the first listen to find.
    Socket probe;
    try {
        probe = open_socket(SOCK_STREAM, 0);
    } catch (const std::system_error&) {
        return;
    }
    sockaddr_in local = socket_address(address, 0);
    if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // Saved at once, because the calls that build the message may change errno.
        int error = errno;
        std::string why = error == EADDRNOTAVAIL
                              ? std::string("is no address of this host:")
                              : "cannot be listened on (" + host_error_text(error) + "):";
        bad_setting("NETKERN_LISTEN", why, driverapi::to_string(address));
    }
}

std::vector<IpAddress> listen_addresses(IpAddress address) {
    if (address != IpAddress()) {
        return {address};
    }
    // Loopback first: the address a browser on this host is surest to reach.
    std::vector<IpAddress> loopback;
    std::vector<IpAddress> others;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
        for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET ||
                (entry->ifa_flags & IFF_UP) == 0) {
                continue;
            }
            sockaddr_in host;
            std::memcpy(&host, entry->ifa_addr, sizeof host);
            auto& list = (entry->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : others;
            // An address found on two entries is listed once, at its first place.
            if (std::find(list.begin(), list.end(), address_of(host)) == list.end()) {
                list.push_back(address_of(host));
            }
        }
        ::freeifaddrs(interfaces);
    }
    loopback.insert(loopback.end(), others.begin(), others.end());
    // Reached when the interfaces could not be read or none is up with IPv4; the caller always
    // gets at least one address.
    if (loopback.empty()) {
        loopback.push_back(IpAddress::from_octets(127, 0, 0, 1));
    }
    return loopback;
}

Settings settings_from_host() {
    Settings settings = parse_settings(
        [](std::string_view name) -> std::optional<std::string> {
            // getenv needs a terminated string, which a string_view does not promise, hence the
            // copy.
            const char* value = std::getenv(std::string(name).c_str());
            return value ? std::optional<std::string>(value) : std::nullopt;
        },
        host_defaults());
    // Done after parsing because it needs a socket of the host, which parse_settings does without.
    check_listen_address(settings.listen_address);
    return settings;
}

}  // namespace netkern
