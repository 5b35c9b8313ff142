/* frames.cpp - builders for the frames of the simulated LAN and the switch tag. */
#include "sim/frames.hpp"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

// Assembles Ethernet frames as plain byte vectors and keeps no state between calls. The probe and
// broadcast builders start from the same two addresses and append 16-bit fields through put16 in
// network byte order, while with_switch_tag works on a finished frame and opens a gap in it for
// the tag.
constexpr u8 kMarker1[] = {'s', 'o', 'f', 'r', 'e', 'e'};
constexpr u8 kMarker2[] = {'A', 'B', 'Y', 'Z'};

void put16(Bytes &out, u16 v) {
    out.push_back(static_cast<u8>(v >> 8));
    out.push_back(static_cast<u8>(v & 0xFF));
}

} // namespace

Bytes with_switch_tag(std::span<const u8> frame, int lan_port) {
    Bytes out;
    with_switch_tag(frame, lan_port, out);
    return out;
}

// out must not own the bytes frame views, because resizing it can move or overwrite them before
// they are copied.
void with_switch_tag(std::span<const u8> frame, int lan_port, Bytes &out) {
    // A frame that ends before the tag's place is copied through untagged; the fixed-length copy
    // below would read past its end.
    if (frame.size() < kSwitchTagOffset) {
        out.assign(frame.begin(), frame.end());
        return;
    }
    const u8 tag[kSwitchTagLen] = {kSwitchTagHead[0], kSwitchTagHead[1], kSwitchTagHead[2],
                                   static_cast<u8>(lan_port)};
    out.resize(frame.size() + kSwitchTagLen);
    std::copy_n(frame.begin(), kSwitchTagOffset, out.begin());
    std::copy_n(std::begin(tag), kSwitchTagLen, out.begin() + kSwitchTagOffset);
    std::copy(frame.begin() + kSwitchTagOffset, frame.end(),
              out.begin() + kSwitchTagOffset + kSwitchTagLen);
}

Bytes probe_frame(const Mac &src, u8 port_bit, u16 ethertype, std::span<const u16> tags) {
    Bytes out(kBroadcastMac.begin(), kBroadcastMac.end());
    out.insert(out.end(), src.begin(), src.end());
    for (u16 tci : tags) {
        put16(out, kTpid8021Q);
        put16(out, tci);
    }
    put16(out, ethertype);
    // Measured after the tags, so the payload has the same length however many tags precede it.
    const std::size_t payload = out.size();
    out.insert(out.end(), std::begin(kMarker1), std::end(kMarker1));
    out.insert(out.end(), std::begin(kMarker2), std::end(kMarker2));
    out.push_back(port_bit);
    out.resize(payload + kProbePayloadLen, 0); /* zero byte and zero fill */
    return out;
}

Bytes broadcast_frame(const Mac &src, u16 ethertype, std::size_t payload_len) {
    Bytes out(kBroadcastMac.begin(), kBroadcastMac.end());
    out.insert(out.end(), src.begin(), src.end());
    put16(out, ethertype);
    out.resize(out.size() + payload_len, 0);
    return out;
}

std::string mac_text(const Mac &mac) {
    // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return buf;
}

} // namespace sim
