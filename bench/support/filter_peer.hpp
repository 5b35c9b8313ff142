/* filter_peer.hpp - what a user would otherwise reach for: the receive hook's
 * acceptance test written as a packet-filter expression, compiled once with
 * libpcap and run on each frame with pcap_offline_filter (the classic BPF
 * interpreter). It answers only "is this one of our returning probes"; it
 * records nothing and shuts nothing. */
#pragma once

#include "frames.hpp"

#include <pcap/pcap.h>

#include <cstdint>
#include <span>
#include <string>

namespace bench {

class FilterPeer {
  public:
    /* The standard profile's test: length 95, 99 or 103, our source MAC, up
     * to two 802.1Q tags, our EtherType, both markers, a port-bit byte with
     * exactly one of the bits of `ports` ports set. Throws std::runtime_error
     * with libpcap's message if the expression does not compile. */
    FilterPeer(const Mac &smac, std::uint16_t ethertype, unsigned ports);
    ~FilterPeer();
    FilterPeer(const FilterPeer &) = delete;
    FilterPeer &operator=(const FilterPeer &) = delete;

    bool matches(std::span<const std::uint8_t> frame) const {
        pcap_pkthdr hdr{};
        hdr.caplen = static_cast<bpf_u_int32>(frame.size());
        hdr.len = hdr.caplen;
        return pcap_offline_filter(&program_, &hdr, frame.data()) != 0;
    }

    const std::string &expression() const { return expression_; }
    /* BPF instructions of the compiled (optimised) program. */
    unsigned program_length() const { return program_.bf_len; }

  private:
    std::string expression_;
    pcap_t *dead_ = nullptr;
    bpf_program program_{};
};

/* The expression itself, for the report and for tcpdump users. */
std::string probe_filter_expression(const Mac &smac, std::uint16_t ethertype, unsigned ports);

} // namespace bench
