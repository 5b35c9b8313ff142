// An input that changed nothing leaves the fuzz gateway loaded, and the next
// input goes on from it: the gateway that input starts from is, field by
// field, the one a full unload and restore gives, whatever the input before
// did (nothing, a consumed frame, a set-up write that moved the hardware, a
// frame that shut a port), for the same set-up and for another.
// And the PHY check the targets run reads, in every layout, the PHY each
// LAN port is wired to.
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

/* The PHY check after the set-up and after each consumed frame: every LAN
 * port's PHY, as the booted layout wires it, powered down exactly when its
 * bit in lan_port_stats is set. Each layout is booted after another one, so
 * a check that kept the wiring of the layout before reads the wrong PHYs. */
struct Layout {
    const char *name;
    std::uint8_t shape;
    std::uint8_t before; /* the shape booted first */
};
void PrintTo(const Layout &l, std::ostream *os) {
    *os << l.name;
}

class PhyCheckTest : public testing::TestWithParam<Layout> {
  protected:
    void SetUp() override {
        fuzzgw::leave_unchanged_loaded(false);
        fuzzgw::forget_setups();
        boot(GetParam().before);
        fuzzgw::finish();
        boot(GetParam().shape);
    }
    void TearDown() override { fuzzgw::finish(); }

    static void boot(std::uint8_t shape) {
        const std::array<std::uint8_t, 2> bytes = {kStandard, shape};
        fuzzgw::Reader r({bytes.data(), bytes.size()});
        fuzzgw::boot(fuzzgw::decode_setup(r));
    }
    static sim::Gateway &gw() { return fuzzgw::gateway(); }
    static void power(int phy, bool down) {
        sim::SwitchChip &chip = gw().switch_chip();
        const u16 bmcr = chip.reg(phy, sim::kMiiBmcr);
        chip.set_reg(phy, sim::kMiiBmcr,
                     down ? (bmcr | sim::kBmcrPowerDown) : (bmcr & ~sim::kBmcrPowerDown));
    }
    /* The LAN ports that have a PHY, with it, as the gateway wires them now. */
    static std::vector<std::pair<int, int>> wired() {
        std::vector<std::pair<int, int>> out;
        for (int p = 1; p <= gw().port_count() && p <= MAX_LAN_PORTS; p++)
            if (gw().phy_of(p) >= 0)
                out.emplace_back(p, gw().phy_of(p));
        return out;
    }
};

TEST_P(PhyCheckTest, EveryWiredPhyFollowsItsBit) {
    const auto ports = wired();
    ASSERT_FALSE(ports.empty());
    fuzzgw::check_phys_follow_bits(); /* as booted: every PHY up, no bit set */
    for (const auto &[port, phy] : ports) {
        SCOPED_TRACE("port " + std::to_string(port) + ", PHY " + std::to_string(phy));
        const std::string names = "port " + std::to_string(port) + ": PHY " + std::to_string(phy);
        const u8 bit = static_cast<u8>(1u << (port - 1));
        EXPECT_DEATH(
            {
                power(phy, true);
                fuzzgw::check_phys_follow_bits();
            },
            names + " is down but");
        EXPECT_DEATH(
            {
                det.lan_port_stats |= bit;
                fuzzgw::check_phys_follow_bits();
            },
            names + " is up but");
        /* Both together agree: the check passes. */
        power(phy, true);
        det.lan_port_stats |= bit;
        fuzzgw::check_phys_follow_bits();
        power(phy, false);
        det.lan_port_stats &= static_cast<u8>(~bit);
    }
}

TEST_P(PhyCheckTest, PhysNoPortHasAreNotRead) {
    const auto ports = wired();
    for (int phy = 0; phy < sim::kPhyAddresses; phy++) {
        const bool used =
            std::any_of(ports.begin(), ports.end(), [&](const auto &w) { return w.second == phy; });
        if (used)
            continue;
        power(phy, true);
        fuzzgw::check_phys_follow_bits();
        power(phy, false);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PhyCheckTest,
    testing::Values(Layout{"four_ports", kFourPorts, kEightPort | 0x04 | kFourPorts},
                    Layout{"four_ports_reversed", 0x04 | kFourPorts, kFourPorts},
                    Layout{"two_ports_reversed", 0x04 | 2 << 3, 0x04 | kFourPorts},
                    Layout{"eight_port", kEightPort | kFourPorts, 0x04 | 2 << 3},
                    Layout{"eight_port_reversed", kEightPort | 0x04 | kFourPorts,
                           kEightPort | kFourPorts}),
    [](const testing::TestParamInfo<Layout> &info) { return std::string(info.param.name); });

} // namespace
