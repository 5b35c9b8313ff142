/* config.hpp - what the Linux gateway is made of: its LAN ports (interface
 * names in port order), the station MAC, the platform flags; and the checks
 * that run before anything touches an interface. */
#pragma once

#include "platform.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linux_backend {

using MacAddress = std::array<u8, 6>;

/* The port map holds six entries; the eight-port layout has eight ports. */
constexpr std::size_t kDefaultLayoutMaxPorts = 6;
constexpr std::size_t kEightPortLayoutMaxPorts = 8;
constexpr std::size_t kInterfaceNameMax = 15; /* IFNAMSIZ less the terminator */

struct GatewayConfig {
    std::vector<std::string> ports; /* LAN port p is ports[p - 1] */
    std::optional<MacAddress> mac;  /* station MAC; else the first port's address */
    bool eight_port = false;        /* ZORSUPPORT_MULTI_SWITCH_EXT_VAL */
    bool operator_edition = false;  /* ZORSUPPORT_VESKO_VAL */
    bool reverse = false;           /* g_port_reverse_kernel */
    /* Where the per-interface locks live (one instance per interface); empty: none. */
    std::string lock_dir = "/run/loopdetectd";
    /* Read frames with recvmmsg rather than through a receive ring (rx_ring.hpp). */
    bool plain_receive = false;
    /* Split each port's frames by two socket filters, as where the kernel
     * refuses the fanout group (driver.cpp). */
    bool no_fanout = false;
};

/* "02:00:5e:10:00:01" (or with '-'): six two-digit hex bytes. */
std::optional<MacAddress> parse_mac(std::string_view text);
std::string format_mac(const MacAddress &mac);

/* Why the MAC cannot mark our probes (multicast, all zero), or empty. */
std::string check_station_mac(const MacAddress &mac);

/* One line saying what is wrong with the configuration, or empty when it can
 * be used. `exists` answers whether an interface of that name is present. */
std::string check_config(const GatewayConfig &config,
                         const std::function<bool(std::string_view name)> &exists);

/* Ports of the layout the module will count: 8, or one per interface. */
std::size_t layout_port_count(const GatewayConfig &config);

} // namespace linux_backend
