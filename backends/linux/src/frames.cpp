/* frames.cpp - port bits, tag re-insertion and PHY handles of the Linux driver. */
#include "linux_backend/frames.hpp"

#include <bit>
#include <cstring>

namespace linux_backend {

// Bit 0 is port 1: 0x04 has two trailing zeros and gives port 3, while 0x00 and 0x06 do not name
// exactly one port.
std::optional<unsigned> port_of_port_bits(u8 bits, unsigned ports) {
    if (std::popcount(bits) != 1)
        return std::nullopt;
    const unsigned port = static_cast<unsigned>(std::countr_zero(bits)) + 1;
    if (port > ports)
        return std::nullopt;
    return port;
}

std::optional<u8> probe_port_bits(std::span<const u8> frame) {
    std::size_t type_at = kEthTypeOffset;
    for (;;) {
        if (frame.size() < type_at + 2)
            return std::nullopt;
        const u16 type = static_cast<u16>(frame[type_at] << 8 | frame[type_at + 1]);
        if (type != kTpid8021Q)
            break;
        // Stacked tags are skipped one by one; the length check above ends the loop on a frame
        // that holds nothing but tags.
        type_at += kVlanTagLen;
    }
    // Untagged this is 12 + 2 + 10 = 24, so 25 bytes are needed; each tag adds 4.
    const std::size_t at = type_at + 2 + kPortBitOffset;
    if (frame.size() <= at)
        return std::nullopt;
    return frame[at];
}

std::size_t reinsert_vlan_tag(std::span<u8> buf, std::size_t len, u16 tpid, u16 tci) {
    if (len < kEthTypeOffset || len + kVlanTagLen > buf.size())
        return len;
    u8 *tag = buf.data() + kEthTypeOffset;
    // The ranges overlap, so memmove is required; it must run before the tag bytes are written
    // over the old EtherType.
    std::memmove(tag + kVlanTagLen, tag, len - kEthTypeOffset);
    tag[0] = static_cast<u8>(tpid >> 8);
    tag[1] = static_cast<u8>(tpid);
    tag[2] = static_cast<u8>(tci >> 8);
    tag[3] = static_cast<u8>(tci);
    return len + kVlanTagLen;
}

std::optional<PhyLocation> decode_phy_handle(u32 handle, unsigned ports) {
    // Bits 5 to 7 must be clear: 0x0203 is port 2, PHY 3, but 0x0223 is refused rather than
    // masked.
    if (handle > 0xFFFF || (handle & ~(0xFF00u | kMiiPhyMask)) != 0)
        return std::nullopt;
    const unsigned port = handle >> kPhyAddrPortShift;
    if (port < 1 || port > ports)
        return std::nullopt;
    return PhyLocation{port, static_cast<u16>(handle & kMiiPhyMask)};
}

} // namespace linux_backend
