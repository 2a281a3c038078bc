#pragma once
// The resident TCP/IP driver as the PC loads it: its settings from the host, and the load that
// hooks its vector for as long as it lives.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driverapi/ip_address.h"

namespace pc {
class HookedVector;
class IdleSource;
}  // namespace pc

namespace netkern {

using driverapi::IpAddress;

// Which host socket carries raw IP protocol 1. Not a host setting: the driver picks the first
// the host allows; tests name one to exercise it.
enum class IcmpSocketChoice {
    Automatic,     // a raw socket, else the unprivileged ICMP socket
    Raw,           // SOCK_RAW only (root or CAP_NET_RAW)
    Unprivileged,  // SOCK_DGRAM ICMP only (where ping_group_range allows it)
};

using PortMap = std::map<uint16_t, uint16_t>;

struct Settings {
    std::optional<uint8_t> vector = 0x61;                             // NETKERN; empty for "off"
    IpAddress address;                                                // NETKERN_ADDRESS
    IpAddress netmask;                                                // NETKERN_NETMASK
    IpAddress gateway;                                                // NETKERN_GATEWAY
    IpAddress name_server;                                            // NETKERN_DNS
    std::vector<std::string> domains;                                 // NETKERN_DOMAIN
    IpAddress listen_address = IpAddress::from_octets(127, 0, 0, 1);  // NETKERN_LISTEN
    PortMap listen_ports{{80, 8080}};                                 // NETKERN_LISTEN_PORTS
    PortMap remote_ports;                                             // NETKERN_REMOTE_PORTS
    IcmpSocketChoice icmp = IcmpSocketChoice::Automatic;

    // The host port a passive open on this local port listens on.
    uint16_t listen_port_for(uint16_t local_port) const;
    // The host port that traffic to this remote port goes to.
    uint16_t remote_port_for(uint16_t remote_port) const;
};

// What the host itself says, for settings that are not given.
struct HostDefaults {
    IpAddress address = IpAddress::from_octets(127, 0, 0, 1);
    IpAddress netmask;
    IpAddress gateway;
    IpAddress name_server;
    std::vector<std::string> domains;
};

// Reads the host: the first up, non-loopback IPv4 interface, the default route, resolv.conf.
HostDefaults host_defaults();

// Settings from the host environment and host defaults. A bad value throws
// std::runtime_error("NETKERN_...: ...").
Settings settings_from_host();

class ResidentDriver;

// The driver loaded into the PC: hooks the settings' vector (nothing for "off"), takes part in
// the PC's idle wait, and on destruction unhooks and releases every host socket.
class ResidentDriverLoad {
  public:
    explicit ResidentDriverLoad(const Settings& settings);
    ~ResidentDriverLoad();
    ResidentDriverLoad(const ResidentDriverLoad&) = delete;
    ResidentDriverLoad& operator=(const ResidentDriverLoad&) = delete;

    bool loaded() const { return driver_ != nullptr; }
    // The loaded driver's services (null when "off").
    ResidentDriver* driver() const { return driver_.get(); }

  private:
    std::unique_ptr<ResidentDriver> driver_;
    std::unique_ptr<pc::HookedVector> hook_;
    std::unique_ptr<pc::IdleSource> idle_;
};

}  // namespace netkern
