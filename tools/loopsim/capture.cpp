/* capture.cpp - the pcap writer (libpcap, LINUX_SLL2 records). */
#include "capture.hpp"

#include "frame_info.hpp"

#include <pcap/pcap.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace loopsim {
namespace {

// Turns Ethernet frames into pcap records with a cooked header in front. The constructor opens a
// libpcap handle without a device, then a dump file based on it; write() builds the header with
// sll2_header(), appends the payload and dumps both as one record. The offsets below are positions
// within the 20-byte header, whose numbers are big-endian.
constexpr int kSnapLen = 65535;
constexpr std::size_t kSll2ProtocolOffset = 0;
constexpr std::size_t kSll2IfindexOffset = 4;
constexpr std::size_t kSll2HatypeOffset = 8;
constexpr std::size_t kSll2PkttypeOffset = 10;
constexpr std::size_t kSll2HalenOffset = 11;
constexpr std::size_t kSll2AddrOffset = 12;
constexpr std::uint8_t kEthAddrLen = 6;

void put_be16(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put_be32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

} // namespace

std::array<std::uint8_t, kSll2HeaderLen> sll2_header(std::uint16_t protocol, std::uint32_t ifindex,
                                                     PacketType type,
                                                     std::span<const std::uint8_t, 6> address) {
    // Zero-filled first, which settles the bytes no line below writes: the two reserved ones after
    // the protocol and the last two of the eight-byte address field, as a MAC fills only six.
    std::array<std::uint8_t, kSll2HeaderLen> h{};
    put_be16(&h[kSll2ProtocolOffset], protocol);
    put_be32(&h[kSll2IfindexOffset], ifindex);
    put_be16(&h[kSll2HatypeOffset], kArphrdEther);
    h[kSll2PkttypeOffset] = static_cast<std::uint8_t>(type);
    h[kSll2HalenOffset] = kEthAddrLen;
    std::copy(address.begin(), address.end(), h.begin() + kSll2AddrOffset);
    return h;
}

void PcapWriter::PcapCloser::operator()(pcap *p) const {
    pcap_close(p);
}
void PcapWriter::DumperCloser::operator()(pcap_dumper *d) const {
    pcap_dump_close(d);
}

PcapWriter::PcapWriter(const std::string &path) : path_(path) {
    pcap_.reset(pcap_open_dead(kLinkTypeLinuxSll2, kSnapLen));
    if (!pcap_)
        throw std::runtime_error("libpcap cannot make a capture of link type LINUX_SLL2");
    dumper_.reset(pcap_dump_open(pcap_.get(), path.c_str()));
    // The exception copies libpcap's message, so the text outlives pcap_, which is released as the
    // constructor unwinds.
    if (!dumper_)
        throw std::runtime_error(pcap_geterr(pcap_.get()));
}

// Members go in reverse order of declaration, so the dump file is closed before the handle it was
// opened from.
PcapWriter::~PcapWriter() = default;

void PcapWriter::write(Tick when, std::uint32_t ifindex, PacketType type,
                       std::span<const std::uint8_t> frame) {
    if (frame.size() < kEthHeaderLen)
        return;
    const std::uint16_t protocol =
        static_cast<std::uint16_t>(frame[kEthTypeOffset] << 8 | frame[kEthTypeOffset + 1]);
    const auto header = sll2_header(protocol, ifindex, type, frame.subspan<kEthSrcOffset, 6>());
    std::vector<std::uint8_t> record(header.begin(), header.end());
    // Both MACs and the EtherType are left out here. The source and the type are already in the
    // header; the destination survives only as the packet type.
    record.insert(record.end(), frame.begin() + kEthHeaderLen, frame.end());

    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(when / kTicksPerSecond);
    // With 100 ticks a second one tick is 10,000 microseconds: tick 150 becomes 1 s and 50 *
    // 10,000 = 500,000 us.
    h.ts.tv_usec = static_cast<suseconds_t>(when % kTicksPerSecond * (1'000'000 / kTicksPerSecond));
    h.caplen = h.len = static_cast<bpf_u_int32>(record.size());
    // pcap_dump() has the signature of a libpcap packet callback, whose first argument is a plain
    // byte pointer, hence the cast of the dumper.
    pcap_dump(reinterpret_cast<u_char *>(dumper_.get()), &h, record.data());
    ++records_;
}

void PcapWriter::flush() {
    pcap_dump_flush(dumper_.get());
}

} // namespace loopsim
