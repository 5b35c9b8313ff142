/* frames.cpp - builders for the benchmark frames. */
#include "frames.hpp"

#include <algorithm>
#include <cstring>

namespace bench {
namespace {

constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::size_t kProbeUntaggedLen = PROBE_LEN;
constexpr std::uint16_t kTpid8021Q = 0x8100;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::size_t kMinFrameLen = 60;
// Two 6-byte MACs and the 2-byte EtherType come first; each 802.1Q tag would move the marker 4
// bytes further.
constexpr std::size_t kFirstMarkerOff = 14; /* "sofree" in an untagged probe */

void put_mac(Frame &f, const Mac &m) {
    f.insert(f.end(), m.begin(), m.end());
}
// Network byte order, high byte first: 0x8100 is appended as 0x81, 0x00.
void put_be16(Frame &f, std::uint16_t v) {
    f.push_back(static_cast<std::uint8_t>(v >> 8));
    f.push_back(static_cast<std::uint8_t>(v));
}
// A string literal passed here adds no terminating NUL, which would shift whatever follows it in
// the probe.
void put_text(Frame &f, std::string_view s) {
    f.insert(f.end(), s.begin(), s.end());
}

/* An IPv4/UDP datagram to the broadcast address, padded to `length` bytes of
 * frame; the header fields are plausible, the checksum is not computed (the
 * hook never looks at it). */
void put_ipv4_udp(Frame &f, std::size_t length) {
    // Must run before the EtherType is appended: the 2 stands for those bytes, and f holds only
    // the MACs and any tag. 95 untagged gives 95 - 12 - 2 = 81, and 99 with one tag gives 99 - 16
    // - 2 = 81 too. A length too short for the headers would wrap this unsigned subtraction or
    // leave the frame longer than asked.
    const std::size_t ip_len = length - f.size() - 2;
    put_be16(f, kEtherTypeIpv4);
    const std::uint8_t ip[20] = {0x45,
                                 0x00,
                                 static_cast<std::uint8_t>(ip_len >> 8),
                                 static_cast<std::uint8_t>(ip_len),
                                 0x12,
                                 0x34,
                                 0x40,
                                 0x00,
                                 0x40,
                                 0x11,
                                 0x00,
                                 0x00,
                                 192,
                                 168,
                                 1,
                                 23,
                                 255,
                                 255,
                                 255,
                                 255};
    f.insert(f.end(), std::begin(ip), std::end(ip));
    // The UDP length includes its own 8-byte header: 81 - 20 = 61, so 53 bytes of payload.
    const std::size_t udp_len = ip_len - 20;
    const std::uint8_t udp[8] = {0x44,
                                 0x5C,
                                 0x44,
                                 0x5C,
                                 static_cast<std::uint8_t>(udp_len >> 8),
                                 static_cast<std::uint8_t>(udp_len),
                                 0x00,
                                 0x00};
    f.insert(f.end(), std::begin(udp), std::end(udp));
    // The frame's size ends the loop, not i, so `length` covers MACs, tag and headers as well.
    for (std::size_t i = 0; f.size() < length; i++)
        f.push_back(static_cast<std::uint8_t>('a' + i % 26));
}

} // namespace

Frame probe_frame(std::uint8_t port_bit, const Mac &smac, std::span<const std::uint16_t> vlan_tci,
                  std::uint16_t ethertype) {
    Frame f;
    put_mac(f, kBroadcast);
    put_mac(f, smac);
    // Tags sit between source MAC and EtherType, the first value outermost; an empty span gives an
    // untagged probe.
    for (std::uint16_t tci : vlan_tci) {
        put_be16(f, kTpid8021Q);
        put_be16(f, tci);
    }
    put_be16(f, ethertype);
    // The order fixes the offsets the acceptance test reads: from the payload start, "sofree" at
    // 0, "ABYZ" at 6, the port bit at 10.
    put_text(f, PROBE_MARK1);
    put_text(f, PROBE_MARK2);
    f.push_back(port_bit);
    // Zero padding up to the exact length the test demands: 95, 99 or 103 bytes for zero, one or
    // two tags. A third tag would give 107, which is refused.
    f.resize(kProbeUntaggedLen + 4 * vlan_tci.size(), 0x00);
    return f;
}

Frame arp_request_60() {
    Frame f;
    put_mac(f, kBroadcast);
    put_mac(f, kHostMac);
    put_be16(f, kEtherTypeArp);
    const std::uint8_t arp[8] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    f.insert(f.end(), std::begin(arp), std::end(arp));
    put_mac(f, kHostMac);
    const std::uint8_t spa[4] = {192, 168, 1, 23};
    f.insert(f.end(), std::begin(spa), std::end(spa));
    // The target MAC is what the request asks for, so it stays zero.
    put_mac(f, Mac{});
    const std::uint8_t tpa[4] = {192, 168, 1, 1};
    f.insert(f.end(), std::begin(tpa), std::end(tpa));
    // Headers and ARP body take 14 + 28 = 42 bytes; 18 zeros follow.
    f.resize(kMinFrameLen, 0x00);
    return f;
}

Frame ipv4_udp(std::size_t length, const Mac &smac) {
    Frame f;
    put_mac(f, kBroadcast);
    put_mac(f, smac);
    put_ipv4_udp(f, length);
    return f;
}

Frame tagged_ipv4_udp(std::size_t length, std::uint16_t tci) {
    Frame f;
    put_mac(f, kBroadcast);
    put_mac(f, kHostMac);
    put_be16(f, kTpid8021Q);
    put_be16(f, tci);
    put_ipv4_udp(f, length);
    return f;
}

// Each frame passes the checks ahead of the one its label names, so the cases stop at successively
// deeper points of the hook.
std::vector<FrameCase> non_probe_cases() {
    Frame wrong_marker = probe_frame(0x02);
    // Index 19 is the marker's last byte, so "sofr" still matches.
    wrong_marker[kFirstMarkerOff + 5] = 'E'; /* "sofreE": "ABYZ" matches, "sofree" does not */

    return {
        {"len60_arp", arp_request_60(), false, "length test"},
        {"len1514_ipv4", ipv4_udp(1514), false, "length test"},
        {"len95_ipv4", ipv4_udp(95), false, "source MAC (after the profile)"},
        {"len95_own_mac_ipv4", ipv4_udp(95, kStationMac), false, "EtherType"},
        {"len99_tagged_ipv4", tagged_ipv4_udp(99, 100), false, "source MAC (after the profile)"},
        {"len95_wrong_marker", std::move(wrong_marker), false, "first marker, after \"ABYZ\""},
        {"len95_two_port_bits", probe_frame(0x03), false,
         "port-bit byte (after the second profile read)"},
    };
}

// Both frames are identical; only the flag differs, telling the benchmark whether to shut the port
// with a first probe.
std::vector<ProbeCase> probe_cases() {
    return {
        {"probe_port_already_shut", probe_frame(kProbePortBit), true},
        {"probe_port_not_yet_shut", probe_frame(kProbePortBit), false},
    };
}

} // namespace bench
