/* filter_peer.cpp - the acceptance test as a libpcap filter. */
#include "filter_peer.hpp"

#include <cstdio>
#include <stdexcept>

namespace bench {
namespace {

// The compiled filter returns this snapshot length for a match and 0 otherwise, which is what
// matches() tests.
constexpr int kSnapLen = 2048;

std::string hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

/* Markers and port-bit byte of a probe whose EtherType sits at `type_off`. */
std::string probe_body(unsigned type_off, std::uint16_t ethertype, unsigned ports) {
    const unsigned p = type_off + 2; /* payload */
    const std::string bits = "ether[" + std::to_string(p + 10) + "]";
    // Bits above the highest port: 5 ports give 0x1FE0 & 0xFF = 0xE0, 8 ports give 0 and need no
    // extra clause.
    const unsigned outside = (0xFFu << ports) & 0xFFu;
    std::string s = "ether[" + std::to_string(type_off) + ":2] = " + hex(ethertype);
    s += " and ether[" + std::to_string(p + 6) + ":4] = 0x4142595a";         /* "ABYZ" */
    // A load in a filter expression takes 1, 2 or 4 bytes, so the six-byte marker is tested as 4 +
    // 2.
    s += " and ether[" + std::to_string(p) + ":4] = 0x736f6672";             /* "sofr" */
    s += " and ether[" + std::to_string(p + 4) + ":2] = 0x6565";             /* "ee" */
    // Zero is ruled out separately because 0 & (0 - 1) is also 0; 0x02 & 0x01 = 0 passes, 0x03 &
    // 0x02 = 2 fails.
    s += " and " + bits + " != 0 and " + bits + " & (" + bits + " - 1) = 0"; /* one bit */
    if (outside)
        s += " and " + bits + " & " + hex(outside) + " = 0";
    return s;
}

} // namespace

std::string probe_filter_expression(const Mac &smac, std::uint16_t ethertype, unsigned ports) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", smac[0], smac[1], smac[2],
                  smac[3], smac[4], smac[5]);
    // Each tag moves the EtherType by 4 bytes, so every depth has its own alternative with fixed
    // offsets.
    return "(len = 95 or len = 99 or len = 103) and ether src " + std::string(mac) + " and ((" +
           probe_body(12, ethertype, ports) + ") or (ether[12:2] = 0x8100 and " +
           probe_body(16, ethertype, ports) +
           ") or (ether[12:2] = 0x8100 and ether[16:2] = 0x8100 and " +
           probe_body(20, ethertype, ports) + "))";
}

FilterPeer::FilterPeer(const Mac &smac, std::uint16_t ethertype, unsigned ports)
    : expression_(probe_filter_expression(smac, ethertype, ports)) {
    dead_ = pcap_open_dead(DLT_EN10MB, kSnapLen);
    if (!dead_)
        throw std::runtime_error("pcap_open_dead failed");
    if (pcap_compile(dead_, &program_, expression_.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        // The message lives in the handle, so it is copied before the close; a throwing
        // constructor runs no destructor, so the handle is closed here.
        std::string err = pcap_geterr(dead_);
        pcap_close(dead_);
        throw std::runtime_error("pcap_compile: " + err + " in: " + expression_);
    }
}

FilterPeer::~FilterPeer() {
    pcap_freecode(&program_);
    pcap_close(dead_);
}

} // namespace bench
