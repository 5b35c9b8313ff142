/* sent_probes.hpp - what a peer sees of the probes the gateway sent: the
 * port-bit byte, the 802.1Q tags (outermost first) and the EtherType, so a
 * test compares whole cycles as lists:
 *
 *   EXPECT_EQ(ldtest::sent_probes(gw().sent()),
 *             ldtest::joined(ldtest::probe_set({0x02, 0x04, 0x08, 0x01}, {100}),
 *                            ldtest::probe_set({0x02, 0x04, 0x08, 0x01}, {200})));
 */
#pragma once

#include "sim/gateway.hpp"

#include "loopdetect.hpp"

#include <initializer_list>
#include <ostream>
#include <span>
#include <vector>

namespace ldtest {

struct SentProbe {
    u8 port_bit;
    std::vector<u16> tags;
    u16 ethertype = PROBE_DEFAULT_ETHERTYPE;
    bool operator==(const SentProbe &) const = default;
};
/* {bit 0x2 tag 100 type 0xfffa} */
std::ostream &operator<<(std::ostream &os, const SentProbe &p);

/* Reads a probe as the wire carries it; throws std::out_of_range on a frame
 * too short for the fields read. */
SentProbe describe_probe(std::span<const u8> frame);
std::vector<SentProbe> sent_probes(const std::vector<sim::SentFrame> &sent);

/* One probe per port bit, in the order given, each with the same tags. */
std::vector<SentProbe> probe_set(std::initializer_list<u8> bits, const std::vector<u16> &tags = {});
std::vector<SentProbe> joined(std::vector<SentProbe> a, const std::vector<SentProbe> &b);

} // namespace ldtest
