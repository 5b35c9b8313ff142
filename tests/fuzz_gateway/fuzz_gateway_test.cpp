// An input that changed nothing leaves the fuzz gateway loaded, and the next
// input goes on from it: the gateway that input starts from is, field by
// field, the one a full unload and restore gives, whatever the input before
// did (nothing, a consumed frame, a set-up write that moved the hardware, a
// frame that shut a port), for the same set-up and for another.
#include "fuzz_gateway.hpp"
#include "gateway_view.hpp"

#include "host_kernel/host_kernel.hpp"
#include "sim/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fuzzcheck::ControlFile;

struct Frame {
    u32 marker;
    sim::Bytes bytes;
    u32 answer; /* the hook's, checked as the input runs */
};

struct Input {
    std::array<std::uint8_t, 2> setup; /* strap index, shape (fuzz_gateway.hpp) */
    std::vector<std::uint8_t> bytes;   /* for the set-up writes */
    std::vector<Frame> frames;
};

/* Set-up writes: byte 0 the auto-shut mask, byte 1 a port closed by hand
 * (0: none), a write that asks the switch to power its PHY down. */
void writes(std::span<const std::uint8_t> bytes) {
    char line[32];
    int n = std::snprintf(line, sizeof line, "6  0x%x\n", bytes[0]);
    fuzzgw::write_raw(ControlFile::LoopDetect, {line, static_cast<std::size_t>(n)}, false);
    if (bytes[1] != 0) {
        n = std::snprintf(line, sizeof line, "%d  0\n", bytes[1]);
        fuzzgw::write_raw(ControlFile::OperateLanport, {line, static_cast<std::size_t>(n)}, false);
    }
}

void run(const Input &in) {
    fuzzgw::Reader r({in.setup.data(), in.setup.size()});
    const fuzzgw::Setup setup = fuzzgw::decode_setup(r);
    fuzzgw::boot(setup, in.bytes, writes);
    for (const Frame &f : in.frames) {
        struct sk_buff *skb = host_kernel::make_skb(f.bytes);
        host_kernel::set_cb_word(skb, f.marker);
        const u32 answer = check_rcv_hook(skb);
        EXPECT_EQ(answer, f.answer)
            << "a frame the case means the hook to " << (f.answer ? "consume" : "reject");
        if (answer == 0)
            kfree_skb(skb);
    }
    fuzzgw::finish();
}

/* `before` twice (the first time its set-up's unload is run and checked),
 * then the boot of `next`: the gateway that boot gives. */
using Seen = fgtest::View;

Seen after(const Input &before, const Input &next, bool leave_loaded, bool &was_left) {
    fuzzgw::leave_unchanged_loaded(leave_loaded);
    fuzzgw::forget_setups();
    run(before);
    run(before);
    was_left = fuzzgw::left_loaded();
    fuzzgw::Reader r({next.setup.data(), next.setup.size()});
    fuzzgw::boot(fuzzgw::decode_setup(r), next.bytes, writes);
    Seen s = fgtest::view();
    fuzzgw::finish();
    return s;
}

struct Case {
    const char *name;
    Input before;
    Input next;
    bool left_loaded; /* the shortcut is taken after `before` */
};
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

const std::uint8_t kStandard = fgtest::standard_strap();
constexpr std::uint8_t kFourPorts = 4 << 3;
constexpr std::uint8_t kEightPort = 0x01;
constexpr std::uint8_t kOperator = 0x02; /* the edition whose ports close by hand */

Frame rejected() {
    return {0, sim::Bytes(60, 0), 0};
}
/* A probe of ours sent from port 1, come back on port 2. */
Frame looped() {
    return {sim::ingress_marker(2), sim::probe_frame(fuzzgw::kStationMac, 0x01), 1};
}

/* Probe-shaped frames the hook rejects after reading the hardware profile
 * (the SoC's read counts move): no port bit, a foreign station's probe. */
Frame no_port_bit() {
    return {sim::ingress_marker(2), sim::probe_frame(fuzzgw::kStationMac, 0x00), 0};
}
Frame foreign() {
    return {sim::ingress_marker(2), sim::probe_frame({0x02, 0, 0, 0, 0, 0x99}, 0x01), 0};
}

class ShortcutTest : public testing::TestWithParam<Case> {};

TEST_P(ShortcutTest, NextInputStartsFromTheGatewayAFullRestoreGives) {
    const Case &c = GetParam();
    bool left = false, left_full = true;
    const Seen shortcut = after(c.before, c.next, true, left);
    const Seen full = after(c.before, c.next, false, left_full);
    EXPECT_EQ(left, c.left_loaded);
    EXPECT_FALSE(left_full);
    EXPECT_TRUE(shortcut.loaded);
    EXPECT_NE(shortcut.hook, nullptr);
    fgtest::expect_same(shortcut, full);
    EXPECT_EQ(shortcut.work, full.work);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ShortcutTest,
    testing::Values(
        Case{"all_rejected_same_setup",
             {{kStandard, kFourPorts}, {0x0F, 0}, {rejected(), no_port_bit(), foreign()}},
             {{kStandard, kFourPorts}, {0x0F, 0}, {}},
             true},
        Case{"all_rejected_other_setup",
             {{kStandard, kFourPorts}, {0x0F, 0}, {rejected()}},
             {{kStandard, kEightPort | kFourPorts}, {0x03, 0}, {}},
             true},
        Case{"no_frames_then_one_consumed",
             {{kStandard, kFourPorts}, {0x0F, 0}, {}},
             {{kStandard, kFourPorts}, {0x0F, 0}, {looped()}},
             true},
        Case{"one_consumed_outside_the_shut_mask",
             {{kStandard, kFourPorts}, {0x00, 0}, {rejected(), looped()}},
             {{kStandard, kFourPorts}, {0x00, 0}, {}},
             false},
        Case{"a_frame_that_shut_a_port",
             {{kStandard, kFourPorts}, {0x0F, 0}, {looped()}},
             {{kStandard, kFourPorts}, {0x0F, 0}, {}},
             false},
        Case{"a_setup_write_that_moved_the_hardware",
             {{kStandard, kOperator | kFourPorts}, {0x0F, 3}, {rejected()}},
             {{kStandard, kOperator | kFourPorts}, {0x0F, 3}, {}},
             false},
        Case{"after_the_hardware_moved_another_setup",
             {{kStandard, kOperator | kFourPorts}, {0x0F, 3}, {}},
             {{kStandard, kOperator | kFourPorts}, {0x0F, 0}, {}},
             false},
        Case{"operator_edition_all_rejected_then_a_hand_close",
             {{kStandard, kOperator | kFourPorts}, {0x0F, 0}, {rejected()}},
             {{kStandard, kOperator | kFourPorts}, {0x0F, 3}, {}},
             true}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
