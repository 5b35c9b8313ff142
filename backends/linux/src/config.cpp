/* config.cpp - station MAC text and the checks of a gateway configuration. */
#include "linux_backend/config.hpp"
#include "host_kernel/hex.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

namespace linux_backend {
namespace {

using host_kernel::hex_digit;

} // namespace

// Accepts exactly 17 characters, so every index used below stays inside the text; surrounding
// spaces or a missing leading zero make it fail.
std::optional<MacAddress> parse_mac(std::string_view text) {
    constexpr std::size_t kTextLen = 17; /* xx:xx:xx:xx:xx:xx */
    if (text.size() != kTextLen)
        return std::nullopt;
    // The first separator fixes the one the other four must match, so a mix of ':' and '-' is
    // refused.
    const char sep = text[2];
    if (sep != ':' && sep != '-')
        return std::nullopt;
    MacAddress mac{};
    for (std::size_t i = 0; i < mac.size(); i++) {
        // Each byte takes three characters with its separator: byte 5 starts at 15, its separator
        // is at 14, and its second digit at 16 is the last character.
        const std::size_t at = i * 3;
        if (i > 0 && text[at - 1] != sep)
            return std::nullopt;
        const int hi = hex_digit(text[at]), lo = hex_digit(text[at + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        mac[i] = static_cast<u8>(hi << 4 | lo);
    }
    return mac;
}

std::string format_mac(const MacAddress &mac) {
    // 17 characters and the terminator.
    char buf[18];
    std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return buf;
}

std::string check_station_mac(const MacAddress &mac) {
    constexpr u8 kGroupBit = 0x01; /* I/G bit of the first byte */
    // An odd first byte is refused: 01 has the bit set, 02 does not.
    if (mac[0] & kGroupBit)
        return "station MAC " + format_mac(mac) +
               " is a group address; probes need a unicast source";
    if (std::all_of(mac.begin(), mac.end(), [](u8 b) { return b == 0; }))
        return "station MAC 00:00:00:00:00:00 cannot mark probes";
    return {};
}

// The eight-port layout counts 8 even when fewer interfaces are configured; otherwise the count
// follows the list, which check_config keeps between 1 and 6.
std::size_t layout_port_count(const GatewayConfig &config) {
    return config.eight_port ? kEightPortLayoutMaxPorts : config.ports.size();
}

// Returns the first problem found, so later checks can rely on earlier ones.
std::string check_config(const GatewayConfig &config,
                         const std::function<bool(std::string_view name)> &exists) {
    if (config.ports.empty())
        return "no LAN port given (use --port IF, once per port, in port order)";
    const std::size_t max = config.eight_port ? kEightPortLayoutMaxPorts : kDefaultLayoutMaxPorts;
    if (config.ports.size() > max)
        return std::to_string(config.ports.size()) + " ports given but the " +
               (config.eight_port ? "eight-port" : "default") + " layout holds at most " +
               std::to_string(max);
    // The views point into config.ports, which stays unchanged while the set lives.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < config.ports.size(); i++) {
        const std::string &name = config.ports[i];
        const std::string port = "port " + std::to_string(i + 1);
        if (name.empty())
            return port + ": empty interface name";
        if (name.size() > kInterfaceNameMax || name.find_first_of("/ \t\n") != std::string::npos)
            return port + ": '" + name + "' is not a valid interface name";
        // insert reports false for a name already present, so one interface cannot serve as two
        // ports.
        if (!seen.insert(name).second)
            return port + ": interface " + name + " is given twice";
    }
    /* Existence last: a malformed line is reported as such, not as missing. */
    for (std::size_t i = 0; i < config.ports.size(); i++)
        if (!exists(config.ports[i]))
            return "port " + std::to_string(i + 1) + ": no interface named " + config.ports[i];
    // An absent MAC passes here, since it is optional.
    if (config.mac) {
        if (std::string why = check_station_mac(*config.mac); !why.empty())
            return why;
    }
    return {};
}

} // namespace linux_backend
