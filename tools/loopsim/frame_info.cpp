/* frame_info.cpp - decoding frames for the timeline. */
#include "frame_info.hpp"
#include "host_kernel/hex.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string_view>

namespace loopsim {
namespace {

// Decodes raw Ethernet frames into a FrameInfo and turns that into the text of the timeline.
// decode_frame() steps over the VLAN tags to the EtherType and then looks for the two probe
// markers at fixed offsets in the payload. frame_summary() builds its line from the result with
// the small helpers here, which also stand alone. parse_mac() goes the other way, from text to an
// address.
constexpr std::string_view kMark1 = PROBE_MARK1;
constexpr std::string_view kMark2 = PROBE_MARK2;

// Does no bounds check: the caller must make sure that off + 1 lies inside the frame.
std::uint16_t be16(std::span<const std::uint8_t> f, std::size_t off) {
    return static_cast<std::uint16_t>(f[off] << 8 | f[off + 1]);
}

bool has_text(std::span<const std::uint8_t> f, std::size_t off, std::string_view text) {
    if (off + text.size() > f.size())
        return false;
    // The cast matters where char is signed: a marker byte of 0x80 or more would otherwise compare
    // as negative and never match.
    return std::equal(text.begin(), text.end(), f.begin() + static_cast<std::ptrdiff_t>(off),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

using host_kernel::hex_digit;

} // namespace

FrameInfo decode_frame(std::span<const std::uint8_t> f) {
    FrameInfo info;
    info.length = f.size();
    // A runt keeps only its length; has_header stays false and tells readers that the other fields
    // are mere defaults.
    if (f.size() < kEthHeaderLen)
        return info;
    info.has_header = true;
    std::copy_n(f.begin() + kEthDstOffset, 6, info.dst.begin());
    std::copy_n(f.begin() + kEthSrcOffset, 6, info.src.begin());
    std::size_t type_off = kEthTypeOffset;
    // A tag is taken only if the type field after it is there too, so the read after the loop
    // stays in range. With two tags type_off goes 12, 16, 20. A frame that ends inside a tag
    // reports 0x8100 as its EtherType.
    while (type_off + 2 <= f.size() && be16(f, type_off) == kTpid8021Q &&
           type_off + kVlanTagLen + 2 <= f.size()) {
        info.tags.push_back(be16(f, type_off + 2));
        type_off += kVlanTagLen;
    }
    info.ethertype = be16(f, type_off);
    const std::size_t payload = type_off + 2;
    // The EtherType plays no part, so a probe is recognised under any. The last test is needed
    // because the marker checks do not cover the port-bit byte.
    if (has_text(f, payload + kProbeMark1Offset, kMark1) &&
        has_text(f, payload + kProbeMark2Offset, kMark2) &&
        payload + kProbePortBitOffset < f.size()) {
        info.probe = true;
        info.port_bit = f[payload + kProbePortBitOffset];
    }
    return info;
}

int port_of_bit(std::uint8_t bits) {
    // 0x04 has one bit set, with two zeros below it, and gives port 3; 0x00 and 0x06 give 0.
    if (std::popcount(bits) != 1)
        return 0;
    return std::countr_zero(bits) + 1;
}

bool is_broadcast(const Mac &mac) {
    return mac == sim::kBroadcastMac;
}
bool is_multicast(const Mac &mac) {
    return (mac[0] & 0x01) != 0;
}

std::string tags_text(const std::vector<std::uint16_t> &tags) {
    if (tags.empty())
        return "";
    std::string out = "VLAN ";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0)
            out += '/';
        // The mask drops the priority bits of the TCI: 0xE064 prints as 100.
        out += std::to_string(tags[i] & kVlanIdMask);
    }
    return out;
}

std::string frame_summary(const FrameInfo &info) {
    if (!info.has_header)
        return "runt frame of " + std::to_string(info.length) + " bytes";
    std::string out;
    if (info.probe) {
        const int port = port_of_bit(info.port_bit);
        char bits[8];
        std::snprintf(bits, sizeof bits, "0x%02x", info.port_bit);
        out = port != 0 ? "probe for port " + std::to_string(port)
                        : std::string("probe with port bits ") + bits;
    } else {
        // Broadcast must be tested first, since its address has the multicast bit set as well.
        out = is_broadcast(info.dst)   ? "broadcast"
              : is_multicast(info.dst) ? "multicast"
                                       : "unicast";
    }
    out += " from " + mac_text(info.src);
    if (!info.tags.empty())
        out += ", " + tags_text(info.tags);
    out += ", EtherType " + hex16(info.ethertype) + ", " + std::to_string(info.length) + " bytes";
    return out;
}

std::optional<Mac> parse_mac(std::string_view text) {
    if (text.size() != 17)
        return std::nullopt;
    Mac mac{};
    for (std::size_t i = 0; i < 6; ++i) {
        const int hi = hex_digit(text[3 * i]), lo = hex_digit(text[3 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // Byte i has its digits at 3i and 3i + 1 and its separator at 3i + 2; the last byte has
        // none, and index 17 would be past the end.
        if (i < 5 && text[3 * i + 2] != ':' && text[3 * i + 2] != '-')
            return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return mac;
}

std::string hex16(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

} // namespace loopsim
