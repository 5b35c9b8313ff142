/* capture.hpp - writes the frames of the simulated LAN to a pcap file with
 * libpcap, link type LINUX_SLL2 (276). Each record's cooked header carries
 * the interface index (the gateway's LAN port; 0 for a wire inside the LAN
 * that does not touch the gateway) and the packet type (outgoing: sent by the
 * gateway on that port; broadcast, multicast, host or otherhost: received on
 * it), so tshark and Wireshark show port and direction. As in every Linux
 * cooked capture the header holds the EtherType and the source MAC, and the
 * record holds what follows the EtherType; a frame's 802.1Q tags stay in
 * front of its payload, the header's protocol being 0x8100. */
#pragma once

#include "duration.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct pcap;
struct pcap_dumper;

namespace loopsim {

constexpr int kLinkTypeLinuxSll2 = 276;
constexpr std::size_t kSll2HeaderLen = 20;
constexpr std::uint16_t kArphrdEther = 1;

/* Packet types of the cooked header (the kernel's PACKET_* values). */
enum class PacketType : std::uint8_t {
    Host = 0,      /* to this gateway's own address */
    Broadcast = 1, /* received, to everyone */
    Multicast = 2, /* received, to a group */
    OtherHost = 3, /* received (or seen on a LAN wire), to someone else */
    Outgoing = 4,  /* sent by the gateway */
};

/* The 20-byte cooked header of one record. */
std::array<std::uint8_t, kSll2HeaderLen> sll2_header(std::uint16_t protocol, std::uint32_t ifindex,
                                                     PacketType type,
                                                     std::span<const std::uint8_t, 6> address);

class PcapWriter {
  public:
    /* Throws std::runtime_error saying why the file cannot be written. */
    explicit PcapWriter(const std::string &path);
    ~PcapWriter();
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    /* One frame as Ethernet bytes (destination MAC first), stamped with the
     * simulated time. Frames shorter than an Ethernet header are skipped. */
    void write(Tick when, std::uint32_t ifindex, PacketType type,
               std::span<const std::uint8_t> frame);
    void flush();
    const std::string &path() const { return path_; }
    std::uint64_t records() const { return records_; }

  private:
    struct PcapCloser {
        void operator()(pcap *p) const;
    };
    struct DumperCloser {
        void operator()(pcap_dumper *d) const;
    };
    std::string path_;
    std::unique_ptr<pcap, PcapCloser> pcap_;
    std::unique_ptr<pcap_dumper, DumperCloser> dumper_;
    std::uint64_t records_ = 0;
};

} // namespace loopsim
