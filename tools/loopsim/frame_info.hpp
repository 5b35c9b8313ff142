/* frame_info.hpp - what loopsim tells about a frame on the wire: addresses,
 * 802.1Q tags, EtherType and, for a loop probe, the port its port-bit byte
 * names. Read at named offsets, every read checked against the length. */
#pragma once

#include "sim/frames.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace loopsim {

using sim::Mac;

constexpr std::size_t kEthDstOffset = 0;
constexpr std::size_t kEthSrcOffset = 6;
constexpr std::size_t kEthTypeOffset = 12;
constexpr std::size_t kEthHeaderLen = 14;
constexpr std::size_t kVlanTagLen = 4;
constexpr std::uint16_t kTpid8021Q = 0x8100;
constexpr std::uint16_t kVlanIdMask = 0x0FFF;
constexpr std::uint16_t kMinEtherType = 0x0600; /* below: an 802.3 length */
/* Probe payload, from the first byte after the EtherType. */
constexpr std::size_t kProbeMark1Offset = PAYLOAD_MARK1_OFF;
constexpr std::size_t kProbeMark2Offset = PAYLOAD_MARK2_OFF;
constexpr std::size_t kProbePortBitOffset = PAYLOAD_PORTBIT_OFF;

struct FrameInfo {
    std::size_t length = 0;
    bool has_header = false; /* at least the 14 bytes of an Ethernet header */
    Mac dst{};
    Mac src{};
    std::vector<std::uint16_t> tags; /* TCIs, outermost first */
    std::uint16_t ethertype = 0;     /* after the tags */
    bool probe = false;              /* carries the probe markers */
    std::uint8_t port_bit = 0;       /* probes only */
};

FrameInfo decode_frame(std::span<const std::uint8_t> frame);

/* The port a port-bit byte names (bit p-1 for port p), or 0 when it names
 * none or several. */
int port_of_bit(std::uint8_t bits);

bool is_broadcast(const Mac &mac);
bool is_multicast(const Mac &mac);

/* "VLAN 200/100" for two tags (outermost first), "" for none. */
std::string tags_text(const std::vector<std::uint16_t> &tags);
/* "probe for port 2", "probe (port bit 0x03)", "broadcast, EtherType 0x0806" ... */
std::string frame_summary(const FrameInfo &info);

using sim::mac_text; /* "02:4c:44:00:00:01" */
/* Reads XX:XX:XX:XX:XX:XX (or with '-'); empty when it is not a MAC. */
std::optional<Mac> parse_mac(std::string_view text);

std::string hex16(std::uint16_t v); /* "0xfffa" */

} // namespace loopsim
