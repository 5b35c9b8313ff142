/* frames.hpp - the Linux driver's choices about frames, in one place:
 *  - ingress marker: a frame received on LAN port p carries the control-block
 *    word 0x32620000 + 0x10 * (p - 1) (no marker value means port 1, so port 1
 *    carries the base value, which the module maps to port 1 as well);
 *  - transmit: a probe goes out of the one port its port-bit byte names (the
 *    byte 10 bytes into the network header, exactly one bit set);
 *  - receive: an 802.1Q tag that the kernel took off into the packet's
 *    metadata is put back in front of the EtherType, so the module sees the
 *    frame as it was on the wire;
 *  - PHY addresses: each port's PHY sits on its own interface's MII bus, so
 *    the address the port lookup hands out names the port in its high byte
 *    and the PHY on that bus in its low five bits.
 */
#pragma once

#include "loopdetect.hpp"

#include <cstddef>
#include <optional>
#include <span>

namespace linux_backend {

constexpr u32 kIngressMarkerBase = INGRESS_MARKER_BASE;
constexpr u32 kIngressMarkerStep = INGRESS_MARKER_STEP;
constexpr u32 ingress_marker(unsigned port) {
    return kIngressMarkerBase + kIngressMarkerStep * (port - 1);
}

constexpr std::size_t kPortBitOffset = PAYLOAD_PORTBIT_OFF; /* from the network header */
constexpr std::size_t kEthHeaderLen = 14;
constexpr std::size_t kEthTypeOffset = 12;
constexpr std::size_t kVlanTagLen = 4;
constexpr u16 kTpid8021Q = 0x8100;

/* Port named by a port-bit byte: exactly one bit, within `ports`. */
std::optional<unsigned> port_of_port_bits(u8 bits, unsigned ports);

/* The port-bit byte of a frame that looks like a probe: after the 802.1Q tags
 * the EtherType, then the payload whose byte 10 is the port-bit byte. Empty
 * when the frame is too short. Used only to say in the log which port's probe
 * came back. */
std::optional<u8> probe_port_bits(std::span<const u8> frame);

/* Put a tag back after the source MAC of the `len` bytes in `buf` (which has
 * room for kVlanTagLen more). Returns the new length, or len when there is no
 * room or the frame is shorter than its MAC addresses. */
std::size_t reinsert_vlan_tag(std::span<u8> buf, std::size_t len, u16 tpid, u16 tci);

constexpr unsigned kPhyAddrPortShift = 8;
constexpr u16 kMiiPhyMask = 0x1F;
constexpr u16 phy_handle(unsigned port, u16 mii_phy) {
    return static_cast<u16>(port << kPhyAddrPortShift | (mii_phy & kMiiPhyMask));
}
struct PhyLocation {
    unsigned port;
    u16 mii_phy;
};
/* The port and bus address behind a handle, if `ports` has that port. */
std::optional<PhyLocation> decode_phy_handle(u32 handle, unsigned ports);

} // namespace linux_backend
