/* sent_probes.cpp - reading sent probes back for comparison. */
#include "sent_probes.hpp"

#include <stdexcept>

namespace ldtest {

namespace {
// The EtherType, or the first tag, follows two 6-byte MAC addresses.
constexpr std::size_t kTypeOffset = 12;
constexpr std::size_t kTagLen = 4;
constexpr u16 kTpid = 0x8100;

u16 be16_at(std::span<const u8> f, std::size_t off) {
    if (off + 2 > f.size())
        throw std::out_of_range("frame too short for a probe");
    return static_cast<u16>(f[off] << 8 | f[off + 1]);
}
} // namespace

std::ostream &operator<<(std::ostream &os, const SentProbe &p) {
    // The cast prints the byte as a number, not a character; std::dec then keeps the tags decimal.
    os << "{bit 0x" << std::hex << int(p.port_bit) << std::dec;
    for (u16 t : p.tags)
        os << " tag " << t;
    return os << " type 0x" << std::hex << p.ethertype << std::dec << "}";
}

SentProbe describe_probe(std::span<const u8> frame) {
    SentProbe p{0, {}};
    std::size_t off = kTypeOffset;
    // Each tag moves the EtherType 4 bytes on: with one tag, off goes from 12 to 16 and the
    // payload starts at 18. The size test keeps both reads of a tag inside the frame.
    while (off + kTagLen <= frame.size() && be16_at(frame, off) == kTpid) {
        // Keeps all 16 bits after the TPID, priority included: VLAN 100 at priority 1 reads as
        // 8192 + 100 = 8292.
        p.tags.push_back(be16_at(frame, off + 2));
        off += kTagLen;
    }
    p.ethertype = be16_at(frame, off);
    const std::size_t bit_at = off + 2 + PAYLOAD_PORTBIT_OFF;
    if (bit_at >= frame.size())
        throw std::out_of_range("frame too short for a probe");
    p.port_bit = frame[bit_at];
    return p;
}

std::vector<SentProbe> sent_probes(const std::vector<sim::SentFrame> &sent) {
    std::vector<SentProbe> out;
    for (const auto &f : sent)
        out.push_back(describe_probe(f.frame));
    return out;
}

std::vector<SentProbe> probe_set(std::initializer_list<u8> bits, const std::vector<u16> &tags) {
    std::vector<SentProbe> out;
    // The EtherType is left at its default, PROBE_DEFAULT_ETHERTYPE.
    for (u8 bit : bits)
        out.push_back({bit, tags});
    return out;
}

std::vector<SentProbe> joined(std::vector<SentProbe> a, const std::vector<SentProbe> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace ldtest
