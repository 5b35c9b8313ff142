// The receive hook: which frames are returning probes, which port is shut for
// them and what is recorded; a rejected frame is untouched, a consumed one freed
// exactly once, and nothing is read past a frame's end.
#include "gateway_fixture.hpp"
#include "held_run.hpp"

#include "detector/state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const sim::Mac kStation = sim::kDefaultStationMac;
// The leading 0x02 sets the locally administered bit. Rows with this source expect rejection in
// the standard and single-port profiles, while the tagged-ingress row expects the probe to be
// taken all the same.
const sim::Mac kForeign = {0x02, 0x99, 0x99, 0x00, 0x00, 0x01};

u32 marker_of(int port) {
    return sim::ingress_marker(port);
}

// bit carries one set bit for the sending port: 0x01 for port 1, 0x02 for port 2, 0x40 for port 7.
// Zero and two-bit values are passed on as they are, which the rejection rows rely on. An untagged
// frame is 95 bytes long and each tag adds four, so two tags give 103.
sim::Bytes probe(u8 bit, std::vector<u16> tags = {}, const sim::Mac &src = kStation,
                 u16 ethertype = 0xFFFA) {
    return sim::probe_frame(src, bit, ethertype, tags);
}

// Pads or cuts a frame to n bytes.
sim::Bytes resized(sim::Bytes f, size_t n) {
    f.resize(n, 0x00);
    return f;
}

sim::Bytes with_byte(sim::Bytes f, size_t at, u8 value) {
    // The frame arrives by value, so the caller's copy keeps its bytes; at() throws on an offset
    // past the end instead of writing there.
    f.at(at) = value;
    return f;
}

struct Verdict {
    // 1 when the hook consumed the frame, 0 when it left it with the caller.
    u32 result;
    // Port p sits at bit p - 1: 0x04 means port 3 is shut.
    u8 shut;           // lan_port_stats afterwards
    // One digit per port, port 1 first: 1 is a loop back into the same port, 2 a loop between two
    // ports, 0 nothing recorded.
    std::string types; // eth_loop_type or eth_loop_type_8port afterwards
};

struct ClassifyRow {
    const char *name;
    sim::Config config;
    sim::Bytes frame; // as the hook sees it
    u32 marker;       // control-block word
    Verdict verdict;
    // Runs on the booted gateway just before the frame is built, so it can overwrite detector
    // state that start has set.
    std::function<void()> prepare = {};
};

class ClassifierTableTest : public GatewayTestWithParam<ClassifyRow> {
  protected:
    sim::Config config() const override { return GetParam().config; }
};

TEST_P(ClassifierTableTest, Verdict) {
    const ClassifyRow &row = GetParam();
    if (row.prepare)
        row.prepare();
    // The buffer ends exactly at the frame's end: a read past it is caught by
    // AddressSanitizer in the sanitizer build.
    struct sk_buff *skb = host_kernel::make_skb(row.frame);
    host_kernel::set_cb_word(skb, row.marker);
    const auto before = host_kernel::snapshot(skb);
    // Only the difference counts later, so frees made before this point don't matter.
    const auto freed_before = host_kernel::skb_counters().freed;

    const u32 result = check_rcv(skb);

    EXPECT_EQ(result, row.verdict.result);
    if (result == 0) {
        // ASSERT ends the test if the buffer is gone; going on would snapshot and free a buffer
        // that no longer exists. A live one still belongs to the test, which frees it.
        ASSERT_TRUE(host_kernel::skb_is_live(skb)) << "a rejected frame stays with the caller";
        EXPECT_EQ(host_kernel::snapshot(skb), before) << "a rejected frame is untouched";
        kfree_skb(skb);
    } else {
        EXPECT_FALSE(host_kernel::skb_is_live(skb));
        // Being dead would not tell one free from two, so the counter must have risen by exactly
        // one.
        EXPECT_EQ(host_kernel::skb_counters().freed, freed_before + 1);
    }
    EXPECT_EQ(det.lan_port_stats, row.verdict.shut);
    // The two layouts keep their loop types in separate strings, so the row's layout picks the one
    // to compare.
    const char *types = gw().config().eight_port ? det.eth_loop_type_8port : det.eth_loop_type;
    EXPECT_EQ(std::string(types), row.verdict.types);
}

const sim::Config kStd{.ports = 4};
const sim::Config kFive{.ports = 5};
const sim::Config kEight{.eight_port = true};
const sim::Config kSingle{.ports = 4, .profile = sim::Profile::SinglePort};
const sim::Config kTagged{.ports = 4, .profile = sim::Profile::TaggedIngress};

const Verdict kReject{0, 0x00, "0000"};
// The whole text is compared, so eight-port rows need eight zeros where the others need four.
const Verdict kReject8{0, 0x00, "00000000"};

std::vector<ClassifyRow> rows() {
    return {
        // ---- accepted, standard profile ----
        {"port2_on_port3", kStd, probe(0x02), marker_of(3), {1, 0x04, "0220"}},
        {"one_tag", kStd, probe(0x02, {100}), marker_of(3), {1, 0x04, "0220"}},
        {"two_tags", kStd, probe(0x02, {100, 200}), marker_of(3), {1, 0x04, "0220"}},
        // The length alone decides, not the tags found: an untagged probe
        // padded to 99 bytes is taken, and so is a one-tag probe cut to 95.
        {"untagged_padded_to_99", kStd, resized(probe(0x02), 99), marker_of(3), {1, 0x04, "0220"}},
        {"one_tag_cut_to_95",
         kStd,
         resized(probe(0x02, {100}), 95),
         marker_of(3),
         {1, 0x04, "0220"}},
        {"same_port_loop", kStd, probe(0x01), 0, {1, 0x01, "1000"}},
        {"marker_of_port1", kStd, probe(0x01), marker_of(1), {1, 0x01, "1000"}},
        {"lower_on_higher_probe", kStd, probe(0x08), marker_of(2), {1, 0x08, "0202"}},
        // Switched off and on again through the parameter: the hook's length
        // base follows the flag both ways.
        {"detection_back_on",
         kStd,
         probe(0x02),
         marker_of(3),
         {1, 0x04, "0220"},
         [] {
             param_vaule_modify(0, "No");
             param_vaule_modify(0, "Yes");
         }},
        // Port 9 (marker of interface 8) is in no set: port 1 is shut, only its type set.
        {"ingress_port9", kStd, probe(0x01), 0x32620080, {1, 0x01, "2000"}},
        {"unknown_marker_is_port1", kStd, probe(0x02), 0x32620011, {1, 0x02, "2200"}},
        // Port 5 may be shut in a five-port default layout but has no loop type.
        {"port5_on_port1", kFive, probe(0x10), 0, {1, 0x10, "2000"}},
        {"eight_port7_on_6", kEight, probe(0x40), marker_of(6), {1, 0x40, "00000220"}},
        {"eight_port6_bit", kEight, probe(0x20), marker_of(1), {1, 0x20, "20000200"}},

        // ---- shutdown choice by masks ----
        {"higher_not_shut_enabled",
         kStd,
         probe(0x02),
         marker_of(3),
         {1, 0x02, "0220"},
         [] { det.auto_shut_mask = 0x0B; }},
        {"ingress_when_higher_not_enabled",
         kStd,
         probe(0x04),
         marker_of(2),
         {1, 0x02, "0220"},
         [] { det.auto_shut_mask = 0x02; }},
        {"nothing_shut_enabled",
         kStd,
         probe(0x02),
         marker_of(3),
         {1, 0x00, "0220"},
         [] { det.auto_shut_mask = 0x00; }},
        // Not detect-enabled: neither shut nor recorded, but still consumed.
        {"detect_mask_empty",
         kStd,
         probe(0x02),
         marker_of(3),
         {1, 0x00, "0000"},
         [] { det.detect_port_mask = 0x00; }},
        {"detect_only_ingress",
         kStd,
         probe(0x02),
         marker_of(3),
         {1, 0x04, "0020"},
         [] { det.detect_port_mask = 0x04; }},

        // ---- rejected ----
        // The flag alone (its length base still open) and the parameter.
        {"detection_off", kStd, probe(0x02), marker_of(3), kReject, [] { det.LoopbackEnable = 0; }},
        {"detection_off_by_parameter", kStd, probe(0x02), marker_of(3), kReject,
         [] { param_vaule_modify(0, "No"); }},
        {"detection_off_by_parameter_two_tags", kStd, probe(0x02, {100, 200}), marker_of(3),
         kReject, [] { param_vaule_modify(0, "No"); }},
        {"short_60", kStd, resized(probe(0x02), 60), marker_of(3), kReject},
        {"len_94", kStd, resized(probe(0x02), 94), marker_of(3), kReject},
        {"len_96", kStd, resized(probe(0x02), 96), marker_of(3), kReject},
        {"len_1514", kStd, resized(probe(0x02), 1514), marker_of(3), kReject},
        {"three_tags_std", kStd, probe(0x02, {1, 2, 3}), marker_of(3), kReject},
        {"foreign_mac", kStd, probe(0x02, {}, kForeign), marker_of(3), kReject},
        {"other_ethertype", kStd, probe(0x02, {}, kStation, 0x88B5), marker_of(3), kReject},
        {"marker1_wrong", kStd, with_byte(probe(0x02), 14 + 5, 'E'), marker_of(3), kReject},
        {"marker2_wrong", kStd, with_byte(probe(0x02), 14 + 9, 'z'), marker_of(3), kReject},
        {"port_bit_zero", kStd, probe(0x00), marker_of(3), kReject},
        {"port_bit_two_bits", kStd, probe(0x03), marker_of(3), kReject},
        {"port_bit_beyond_default", kStd, probe(0x20), marker_of(3), kReject},
        {"acceptance_flag_off", kStd, probe(0x02), marker_of(3), kReject,
         [] { det.lan_port_status[1] = 0; }},
        {"acceptance_flag_8port_off", kEight, probe(0x40), marker_of(6), kReject8,
         [] { det.lan_port_status_8port[6] = 0; }},
        // An EtherType of 0x8100 with tags to the end of the frame.
        {"tags_to_the_end", kStd,
         [] {
             sim::Bytes f(103, 0x00);
             for (size_t i = 0; i < 6; i++)
                 f[6 + i] = kStation[i];
             for (size_t i = 12; i + 1 < f.size(); i += 2) {
                 f[i] = 0x81;
                 f[i + 1] = 0x00;
             }
             return f;
         }(),
         marker_of(3), kReject},
        // Tags that leave too little room for the port-bit byte.
        {"tags_leave_no_payload", kStd,
         [] {
             sim::Bytes f = probe(0x02);
             for (size_t i = 12; i < 92; i += 4) {
                 f[i] = 0x81;
                 f[i + 1] = 0x00;
             }
             f[92] = 0xFF;
             f[93] = 0xFA;
             return f;
         }(),
         marker_of(3), kReject},

        // ---- single-port profile ----
        {"single_accepts_port1",
         kSingle,
         probe(0x01),
         marker_of(3),
         {1, 0x01, "1000"},
         [] { det.lan_port_status[0] = 0; }},
        {"single_rejects_port2", kSingle, probe(0x02), marker_of(3), kReject},
        {"single_foreign_mac", kSingle, probe(0x01, {}, kForeign), 0, kReject},

        // ---- tagged-ingress profile: the switch tag names the ingress port ----
        {"tagged_port2_on_3", kTagged, sim::with_switch_tag(probe(0x02), 3), 0, {1, 0x04, "0220"}},
        {"tagged_foreign_mac",
         kTagged,
         sim::with_switch_tag(probe(0x02, {}, kForeign), 3),
         0,
         {1, 0x04, "0220"}},
        {"tagged_two_vlan_tags",
         kTagged,
         sim::with_switch_tag(probe(0x01, {5, 6}), 1),
         0,
         {1, 0x01, "1000"}},
        {"tagged_without_switch_tag", kTagged, probe(0x02), 0, kReject},
        {"tagged_ingress_port0",
         kTagged,
         sim::with_switch_tag(probe(0x02), 0),
         0,
         {1, 0x02, "0200"}},
    };
}

// Row names become test names, so each must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Frames, ClassifierTableTest, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return std::string(info.param.name); });

class ClassifierTest : public GatewayTest {
  protected:
    sim::Config config() const override { return {.ports = 4}; }
};

TEST_F(ClassifierTest, IngressMarkerMapping) {
    struct Row {
        u32 marker;
        u32 itf;
    };
    // Below the base: one step, and the step multiples whose difference wraps.
    const Row table[] = {{0x32620010, 1}, {0x32620020, 2}, {0x326200A0, 10}, {0x32620000, 0},
                         {0x326200B0, 0}, {0x32620018, 0}, {0x00000000, 0},  {0xFFFFFFFF, 0},
                         {0x32620008, 0}, {0x3261FFF0, 0}, {0x3261FF60, 0}};
    for (const Row &row : table) {
        struct sk_buff *skb = host_kernel::make_skb(probe(0x01));
        host_kernel::set_cb_word(skb, row.marker);
        EXPECT_EQ(skbFromWhichVirtualEthItf2(skb), row.itf) << std::hex << row.marker;
        kfree_skb(skb);
    }
}

TEST_F(ClassifierTest, ImpossibleLengthsReadNoRegister) {
    // Starts the count at zero, so that only reads made by the calls below are seen.
    gw().soc().clear_read_counts();
    // The even lengths from 94 to 108 sit around 95, 99, 103 and 107, the sizes of a probe with
    // zero to three tags.
    for (size_t len : {60, 64, 94, 96, 98, 100, 102, 104, 106, 108, 1514}) {
        struct sk_buff *skb = host_kernel::make_skb(resized(probe(0x02), len));
        EXPECT_EQ(check_rcv(skb), 0u) << len;
        kfree_skb(skb);
    }
    EXPECT_EQ(gw().soc().reads(), 0u);
}

TEST_F(ClassifierTest, SecondProbeForAShutPortChangesNothingButIsConsumed) {
    // The first probe takes the simulated receive path and shuts port 3, which also starts the
    // recovery timer whose expiry is read below.
    const auto first = gw().receive(3, probe(0x02));
    ASSERT_TRUE(first.delivered);
    ASSERT_EQ(first.hook_result, 1u);
    // The second is built by hand and given straight to check_rcv, so its result is seen although
    // port 3 is already shut.
    struct sk_buff *skb = host_kernel::make_skb(probe(0x02));
    host_kernel::set_cb_word(skb, marker_of(3));
    // Taken before the second call: if repeated probes set the timer again, a steady stream of
    // them could put recovery off without end.
    const u32 expiry = timer_expires(&det.loop_cancel_timer);
    // Not freed afterwards: a result of 1 means the hook has already released the buffer.
    EXPECT_EQ(check_rcv(skb), 1u);
    EXPECT_EQ(det.lan_port_stats, 0x04);
    EXPECT_EQ(timer_expires(&det.loop_cancel_timer), expiry);
}

// One layout for the whole frame: the layout flag turned to eight ports while
// the hook shuts the port (held at that lock) does not send the recording
// into the other layout's loop types.
TEST_F(ClassifierTest, LayoutChangeDuringAFrameKeepsItsLayout) {
    host_kernel::Hold at_shutdown(host_kernel::HoldAt::SpinLock, [](const host_kernel::Context &c) {
        return c.kind == host_kernel::ContextKind::ReceiveHook;
    });
    const bool held = ldtest::run_held(
        at_shutdown,
        [&] {
            host_kernel::ReceiveHookScope in_hook;
            struct sk_buff *skb = host_kernel::make_skb(probe(0x02));
            host_kernel::set_cb_word(skb, marker_of(3));
            if (check_rcv(skb) == 0)
                kfree_skb(skb);
        },
        [&] { gw().set_eight_port(true); });
    gw().set_eight_port(false);
    ASSERT_TRUE(held) << "the hook took no lock";
    EXPECT_EQ(std::string(det.eth_loop_type), "0220");
    EXPECT_EQ(std::string(det.eth_loop_type_8port), "00000000");
}

} // namespace
