/* frames.hpp - the received frames the benchmarks hand to the receive hook:
 * ordinary LAN traffic of the lengths that matter to the hook's first tests,
 * near-probes that fail late, and returning probes. */
#pragma once

#include "loopdetect.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bench {

using Mac = std::array<std::uint8_t, 6>;
using Frame = std::vector<std::uint8_t>;

/* The station MAC the simulated gateway's boot flash holds in the benchmarks,
 * and a neighbour on the LAN. */
inline constexpr Mac kStationMac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
inline constexpr Mac kHostMac = {0x00, 0x16, 0x3E, 0x11, 0x22, 0x33};
inline constexpr std::uint16_t kProbeEtherType = PROBE_DEFAULT_ETHERTYPE;

/* A returning probe as the gateway's probe cycle builds it: broadcast, our
 * source MAC, one 802.1Q tag per entry of `vlan_tci`, the EtherType, "sofree",
 * "ABYZ", the port-bit byte and zero fill (95 bytes untagged). */
Frame probe_frame(std::uint8_t port_bit, const Mac &smac = kStationMac,
                  std::span<const std::uint16_t> vlan_tci = {},
                  std::uint16_t ethertype = kProbeEtherType);

/* What the receive path sees most of the time. */
Frame arp_request_60(); /* ARP request padded to the 60-byte minimum */
Frame ipv4_udp(std::size_t length, const Mac &smac = kHostMac); /* EtherType 0x0800 */
Frame tagged_ipv4_udp(std::size_t length, std::uint16_t tci);   /* one 802.1Q tag */

/* One row of the receive-hook benchmarks: a frame and what the hook must say. */
struct FrameCase {
    std::string name;
    Frame frame;
    bool is_probe;   /* the hook consumes it (result 1) */
    std::string why; /* what decides, for the report */
};

/* Frames that are not returning probes, cheapest rejection first. */
std::vector<FrameCase> non_probe_cases();

/* Where the benchmarks' frames come in, and the port their probes were sent
 * out of: a cable joins ports 2 and 3, so port 3 is the one to shut. */
inline constexpr int kIngressPort = 3;
inline constexpr std::uint8_t kProbePortBit = 0x02;

/* A returning probe, consumed by the hook. */
struct ProbeCase {
    std::string name;
    Frame frame;
    bool shut_before; /* port 3 already shut by an earlier probe */
};
std::vector<ProbeCase> probe_cases();

} // namespace bench
