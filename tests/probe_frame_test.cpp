// Probe frames: the exact bytes of untagged, one-tag and two-tag probes and of
// their copies, the buffer settings, and the failure paths of building.
#include "gateway_fixture.hpp"

#include "detector/state.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using host_kernel::SkbOp;

u16 ntoh16(u16 wire) {
    const auto *b = reinterpret_cast<const u8 *>(&wire);
    return static_cast<u16>(b[0] << 8 | b[1]);
}

constexpr sim::Mac kGoldenMac = {0x00, 0xFF, 0xFF, 0xCC, 0x11, 0x10};

// Port 1, untagged, station MAC 00:ff:ff:cc:11:10, EtherType 0xfffa.
//   Ethernet II, Src: 00:ff:ff:cc:11:10, Dst: ff:ff:ff:ff:ff:ff
//     Type: Unknown (0xfffa)
//   Data (81 bytes): 736f66726565 "sofree", 4142595a "ABYZ", 01 (port bit), 00, 69 x 00
const std::vector<u8> kGoldenPort1 = [] {
    std::vector<u8> f = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, // destination: broadcast
        0x00, 0xFF, 0xFF, 0xCC, 0x11, 0x10, // source: station MAC
        0xFF, 0xFA,                         // EtherType
        0x73, 0x6F, 0x66, 0x72, 0x65, 0x65, // "sofree"
        0x41, 0x42, 0x59, 0x5A,             // "ABYZ"
        0x01,                               // port-bit byte: port 1
        0x00,                               // zero byte
    };
    f.resize(95, 0x00); // zero fill to 95 bytes
    return f;
}();

class ProbeFrameTest : public GatewayTest {
  protected:
    sim::Config config() const override { return {.station_mac = kGoldenMac}; }

    // Builds and takes the frame out of the module's hands.
    struct Built {
        std::vector<u8> bytes;
        host_kernel::SkbSnapshot snap;
        struct sk_buff *skb;
    };
    static Built build(u8 port, const vlan_entry *entry) {
        struct sk_buff *skb = alloc_detect_skb(port, entry);
        if (!skb)
            return {{}, {}, nullptr};
        return {host_kernel::skb_bytes(skb), host_kernel::snapshot(skb), skb};
    }
};

TEST_F(ProbeFrameTest, UntaggedPort1MatchesGoldenFrame) {
    Built b = build(1, nullptr);
    ASSERT_NE(b.skb, nullptr);
    EXPECT_FRAME_EQ(kGoldenPort1, b.bytes);
    EXPECT_EQ(b.snap.mac_offset, 0);
    EXPECT_EQ(b.snap.network_offset, 14);
    EXPECT_EQ(b.snap.headroom, 32u);
    EXPECT_EQ(b.snap.tailroom, 3u); // 130 - 32 - 95
    EXPECT_EQ(ntoh16(b.snap.protocol), 0xFFFA);
    EXPECT_EQ(b.snap.platform_flags & 0x04000000u, 0x04000000u);
    kfree_skb(b.skb);
}

TEST_F(ProbeFrameTest, ProbeFlagLeavesOtherFlagBitsAlone) {
    // The flag word of a fresh buffer is whatever the platform put there:
    // the probe flag is added to it, every other bit stays.
    constexpr u32 kPattern = 0xA5A5A5A5u & ~SKB_FLAG_PROBE;
    host_kernel::set_initial_platform_flags(kPattern);
    struct sk_buff *skb = alloc_detect_skb(1, nullptr);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb_platform_flags(skb), kPattern | SKB_FLAG_PROBE);
    kfree_skb(skb);
}

struct PortBitRow {
    u8 port;
    u8 bit;
};
class ProbePortBitTest : public ProbeFrameTest, public ::testing::WithParamInterface<PortBitRow> {};

TEST_P(ProbePortBitTest, PortBitByteNamesThePort) {
    Built b = build(GetParam().port, nullptr);
    ASSERT_NE(b.skb, nullptr);
    std::vector<u8> expected = kGoldenPort1;
    expected[24] = GetParam().bit;
    EXPECT_FRAME_EQ(expected, b.bytes);
    kfree_skb(b.skb);
}
INSTANTIATE_TEST_SUITE_P(Ports, ProbePortBitTest,
                         ::testing::Values(PortBitRow{1, 0x01}, PortBitRow{2, 0x02},
                                           PortBitRow{3, 0x04}, PortBitRow{4, 0x08},
                                           PortBitRow{5, 0x10}, PortBitRow{6, 0x20},
                                           PortBitRow{7, 0x40}, PortBitRow{8, 0x80}),
                         [](const auto &info) { return "port" + std::to_string(info.param.port); });

// Tagged frames: the untagged frame with each nonzero value's tag inserted after
// the source MAC, the first value first (so the second ends up outermost).
struct TagRow {
    const char *name;
    vlan_entry entry;
    std::vector<u8> tags; // bytes between the source MAC and the EtherType
};
class ProbeTagTest : public ProbeFrameTest, public ::testing::WithParamInterface<TagRow> {};

TEST_P(ProbeTagTest, TagsGoAfterTheSourceMac) {
    const TagRow &row = GetParam();
    const u64 vlan_calls_before = host_kernel::skb_counters().vlan_calls;
    Built b = build(1, &row.entry);
    ASSERT_NE(b.skb, nullptr);

    std::vector<u8> expected(kGoldenPort1.begin(), kGoldenPort1.begin() + 12);
    expected.insert(expected.end(), row.tags.begin(), row.tags.end());
    expected.insert(expected.end(), kGoldenPort1.begin() + 12, kGoldenPort1.end());
    EXPECT_FRAME_EQ(expected, b.bytes);

    const int ntags = static_cast<int>(row.tags.size() / 4);
    EXPECT_EQ(host_kernel::skb_counters().vlan_calls - vlan_calls_before, u64(ntags));
    EXPECT_EQ(b.snap.mac_offset, 0);
    EXPECT_EQ(b.snap.network_offset, 14 + 4 * ntags); // still on the payload
    EXPECT_EQ(b.snap.headroom, 32u - 4u * ntags);
    // The port-bit byte is found at the network header mark + 10 in every layout.
    EXPECT_EQ(b.bytes[14 + 4 * ntags + 10], 0x01);
    kfree_skb(b.skb);
}
INSTANTIATE_TEST_SUITE_P(
    Entries, ProbeTagTest,
    ::testing::Values(TagRow{"none", {0, 0}, {}},
                      TagRow{"first_only", {100, 0}, {0x81, 0x00, 0x00, 0x64}},
                      TagRow{"second_only", {0, 200}, {0x81, 0x00, 0x00, 0xC8}},
                      TagRow{"both", {100, 200}, {0x81, 0x00, 0x00, 0xC8, 0x81, 0x00, 0x00, 0x64}},
                      // Only the low 16 bits of a value reach the wire.
                      TagRow{"wide_value", {0x12345, 0}, {0x81, 0x00, 0x23, 0x45}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProbeFrameTest, EtherTypeChangeReachesHeaderAndProtocol) {
    det.EthernetType = 0x88B5;
    Built b = build(1, nullptr);
    ASSERT_NE(b.skb, nullptr);
    EXPECT_EQ(b.bytes[12], 0x88);
    EXPECT_EQ(b.bytes[13], 0xB5);
    EXPECT_EQ(ntoh16(b.snap.protocol), 0x88B5);
    kfree_skb(b.skb);
}

TEST_F(ProbeFrameTest, CopyDiffersOnlyInPortBitAndOwnsItsData) {
    const vlan_entry both = {100, 200};
    Built src = build(1, &both);
    ASSERT_NE(src.skb, nullptr);

    struct sk_buff *copy = copy_detect_skb(src.skb, 3);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, src.skb);
    std::vector<u8> expected = src.bytes;
    expected[32] = 0x04;
    EXPECT_FRAME_EQ(expected, host_kernel::skb_bytes(copy));
    EXPECT_EQ(host_kernel::skb_network_offset(copy), 22);
    EXPECT_EQ(host_kernel::snapshot(src.skb), src.snap) << "the source must not change";

    // Independent data areas: writing one never shows in the other.
    skb_data(copy)[40] = 0xEE;
    EXPECT_EQ(host_kernel::skb_bytes(src.skb)[40], 0x00);

    kfree_skb(copy);
    kfree_skb(src.skb);
}

TEST_F(ProbeFrameTest, AllocationFailureLogsOnceAndTriesNoTag) {
    const vlan_entry both = {100, 200};
    host_kernel::clear_printk();
    host_kernel::fail_nth(SkbOp::Alloc, 1);
    const auto before = host_kernel::skb_counters();

    EXPECT_EQ(alloc_detect_skb(1, &both), nullptr);

    const auto after = host_kernel::skb_counters();
    EXPECT_EQ(after.vlan_calls, before.vlan_calls);
    EXPECT_EQ(after.live, before.live);
    EXPECT_EQ(host_kernel::printk_text(), "Alloc skb fail!!!\n");
}

TEST_F(ProbeFrameTest, FailedFirstTagInsertionStopsWithoutMessage) {
    const vlan_entry both = {100, 200};
    host_kernel::clear_printk();
    host_kernel::fail_nth(SkbOp::VlanTag, 1);
    const auto before = host_kernel::skb_counters();

    EXPECT_EQ(alloc_detect_skb(1, &both), nullptr);

    const auto after = host_kernel::skb_counters();
    EXPECT_EQ(after.vlan_calls - before.vlan_calls, 1u) << "second insertion attempted";
    EXPECT_EQ(after.live, before.live) << "the failed insertion disposed of the buffer";
    EXPECT_EQ(host_kernel::printk_text(), "");
}

TEST_F(ProbeFrameTest, FailedSecondTagInsertionLeavesNothing) {
    const vlan_entry both = {100, 200};
    host_kernel::fail_nth(SkbOp::VlanTag, 2);
    const auto before = host_kernel::skb_counters();
    EXPECT_EQ(alloc_detect_skb(1, &both), nullptr);
    EXPECT_EQ(host_kernel::skb_counters().live, before.live);
}

TEST_F(ProbeFrameTest, FailedCopyLeavesSourceUnchanged) {
    Built src = build(1, nullptr);
    ASSERT_NE(src.skb, nullptr);
    host_kernel::clear_printk();
    host_kernel::fail_nth(SkbOp::Copy, 1);

    EXPECT_EQ(copy_detect_skb(src.skb, 2), nullptr);
    EXPECT_EQ(host_kernel::snapshot(src.skb), src.snap);
    EXPECT_EQ(host_kernel::printk_text(), "");
    kfree_skb(src.skb);
}

TEST_F(ProbeFrameTest, CopyOfNullAllocatesNothing) {
    const auto before = host_kernel::skb_counters();
    EXPECT_EQ(copy_detect_skb(nullptr, 2), nullptr);
    const auto after = host_kernel::skb_counters();
    EXPECT_EQ(after.copy_calls, before.copy_calls);
    EXPECT_EQ(after.alloc_calls, before.alloc_calls);
}

} // namespace
