/* frames.hpp - frame layouts of the simulated gateway: what its driver and
 * switch put on received frames, and builders for what LAN hosts send.
 *
 * Choices of this backend (the module relies only on their values):
 *  - ingress marker: the driver writes 0x32620000 + 0x10 * (p - 1) as the
 *    first control-block word of a frame received on LAN port p, so port 1
 *    carries 0x32620000 (index 0), port 2 0x32620010, and so on;
 *  - switch tag (tagged-ingress profile only): the switch inserts 4 bytes
 *    right after the source MAC, frame bytes 12..15 = 4C 44 00 p, with p the
 *    LAN port the frame came in on (1-based). The first two bytes are not an
 *    802.1Q TPID, so the tag cannot be mistaken for a VLAN tag. A frame shorter
 *    than 12 bytes gets no tag;
 *  - received buffers hold exactly the frame (no head or tail room), MAC
 *    header mark on byte 0, network header mark on byte 14 (when the frame is
 *    that long), protocol = frame bytes 12..13 as they are;
 *  - transmit: a frame whose platform flag word has bit 0x04000000 leaves
 *    through the one LAN port named by the byte at its network header + 10
 *    (bit p-1 for port p); no bit, several bits, a port beyond the gateway's,
 *    or no network header mark: the frame is dropped and counted. A frame
 *    without that flag is dropped and counted as well: the module sends only
 *    probes.
 */
#pragma once

#include "loopdetect.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<u8>;
using Mac = std::array<u8, 6>;

constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
/* Station MAC in the boot flash unless configured otherwise (locally administered). */
constexpr Mac kDefaultStationMac = {0x02, 0x4C, 0x44, 0x00, 0x00, 0x01};

/* ---- driver ------------------------------------------------------------------ */
constexpr u32 kIngressMarkerBase = INGRESS_MARKER_BASE;
constexpr u32 kIngressMarkerStep = INGRESS_MARKER_STEP;
constexpr u32 ingress_marker(int lan_port) {
    return kIngressMarkerBase + kIngressMarkerStep * static_cast<u32>(lan_port - 1);
}
constexpr u32 kProbeFlag = SKB_FLAG_PROBE;          /* platform flag word: a probe to one port */
constexpr int kPortBitOffset = PAYLOAD_PORTBIT_OFF; /* from the network header mark */
constexpr u32 kMacSendSelector = MACSEND_SELECTOR;

/* ---- switch tag of the tagged-ingress profile ----------------------------------- */
constexpr std::size_t kSwitchTagOffset = 12;
constexpr std::size_t kSwitchTagLen = 4;
constexpr std::array<u8, 3> kSwitchTagHead = {0x4C, 0x44, 0x00};
/* The frame as the switch hands it to the CPU: tag inserted after the source MAC. */
Bytes with_switch_tag(std::span<const u8> frame, int lan_port);
/* The same into `out`, reusing its room. */
void with_switch_tag(std::span<const u8> frame, int lan_port, Bytes &out);

/* ---- frames of the LAN ------------------------------------------------------------ */
constexpr u16 kProbeEtherType = PROBE_DEFAULT_ETHERTYPE;
constexpr std::size_t kProbeLen = PROBE_LEN; /* untagged */
constexpr std::size_t kProbePayloadLen = PROBE_PAYLOAD_LEN;
constexpr u16 kEtherTypeArp = 0x0806;
constexpr u16 kTpid8021Q = 0x8100;

/* A loop probe: broadcast from `src`, "sofree", "ABYZ", the port-bit byte, a
 * zero byte and zero fill. Each value of `tags` becomes an 802.1Q tag right
 * after the source MAC, the first one outermost. */
Bytes probe_frame(const Mac &src, u8 port_bit, u16 ethertype = kProbeEtherType,
                  std::span<const u16> tags = {});
/* A broadcast from `src` with `payload_len` zero bytes after the EtherType. */
Bytes broadcast_frame(const Mac &src, u16 ethertype = kEtherTypeArp, std::size_t payload_len = 46);

std::string mac_text(const Mac &mac); /* "02:4c:44:00:00:01" */

} // namespace sim
