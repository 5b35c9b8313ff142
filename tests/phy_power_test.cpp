// PHY power control: the switch requests of a power-down and a power-up,
// their fallbacks on failed requests, and the auto-negotiation restart.
#include "gateway_fixture.hpp"

#include "detector/state.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using Words = std::array<u32, 9>;

Words lookup(u32 switch_port) {
    return {25, 0, 0, 0, switch_port, 0, 0, 0, 0};
}

// The fields the module sets for a read or write; the others carry nothing.
struct Mii {
    u32 cmd, phy, reg, value;
};
Mii mii(const sim::SwitchRequest &r) {
    return {r.cmd(), r.phy_addr(), r.reg_num(), r.value()};
}
bool operator==(const Mii &a, const Mii &b) {
    return a.cmd == b.cmd && a.phy == b.phy && a.reg == b.reg && (a.cmd == 0 || a.value == b.value);
}
std::ostream &operator<<(std::ostream &os, const Mii &m) {
    return os << "{cmd " << m.cmd << " phy " << m.phy << " reg " << m.reg << " value 0x" << std::hex
              << m.value << std::dec << "}";
}

std::optional<host_kernel::PendingTimer> restart_timer() {
    for (const auto &p : host_kernel::pending_timers())
        if (p.timer == &det.restart_AN_ephy_timer)
            return p;
    return std::nullopt;
}

class PhyPowerTest : public GatewayTest {
  protected:
    // Runs f with the lock held, as the port operations call write_port_reg.
    template <typename F> void locked(F f) {
        unsigned long flags;
        spin_lock_irqsave(&det.port_lock, flags);
        f();
        spin_unlock_irqrestore(&det.port_lock, flags);
    }
    std::vector<sim::SwitchRequest> requests() { return gw().switch_chip().requests(); }
    void power(u16 port, s32 mode) {
        gw().switch_chip().clear_requests();
        locked([&] { write_port_reg(port, mode); });
    }
    void expect_sequence(u32 switch_port, u32 phy, u32 written) {
        const auto r = requests();
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[0].hook_id, 23);
        EXPECT_EQ(r[0].sub_id, 0);
        EXPECT_EQ(r[0].in, lookup(switch_port)) << "lookup zeroes its record";
        EXPECT_EQ(mii(r[1]), (Mii{0, phy, 0, 0}));
        EXPECT_EQ(mii(r[2]), (Mii{1, phy, 0, written}));
    }
};

TEST_F(PhyPowerTest, PowerDownIsLookupReadWrite) {
    // Switch port 2 has PHY 9 in the simulated switch; BMCR reads 0x3100.
    power(2, 0);
    expect_sequence(2, 9, 0x3900);
    EXPECT_TRUE(gw().switch_chip().powered_down(9));
    EXPECT_FALSE(host_kernel::timer_is_initialised(&det.restart_AN_ephy_timer));
}

TEST_F(PhyPowerTest, AnyModeButOnePowersDown) {
    power(2, 7);
    expect_sequence(2, 9, 0x3900);
}

TEST_F(PhyPowerTest, PowerUpClearsBitAndArmsRestart) {
    gw().switch_chip().set_reg(9, 0, 0x3900);
    power(2, 1);
    expect_sequence(2, 9, 0x3100);
    EXPECT_FALSE(gw().switch_chip().powered_down(9));
    const auto t = restart_timer();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->expires, gw().now() + 500);
    EXPECT_EQ(t->data, 9u);
    EXPECT_EQ(t->fn, &restart_AN_ephy);
}

struct ReverseRow {
    u16 port;
    u32 switch_port;
};
class ReversePortTest : public PhyPowerTest, public ::testing::WithParamInterface<ReverseRow> {
  protected:
    sim::Config config() const override { return {.ports = 4, .port_reverse = true}; }
};
TEST_P(ReversePortTest, LooksUpTheMirroredSwitchPort) {
    power(GetParam().port, 0);
    ASSERT_FALSE(requests().empty());
    EXPECT_EQ(requests()[0].value(), GetParam().switch_port);
}
INSTANTIATE_TEST_SUITE_P(FourPorts, ReversePortTest,
                         ::testing::Values(ReverseRow{1, 4}, ReverseRow{3, 2}, ReverseRow{4, 1}),
                         [](const auto &info) {
                             return "port" + std::to_string(info.param.port) + "_switch_port" +
                                    std::to_string(info.param.switch_port);
                         });

TEST_F(PhyPowerTest, FailedLookupAddressesPhy65535) {
    gw().switch_chip().fail_next(25, 1);
    power(2, 0);
    const auto r = requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].phy_addr(), 0xFFFFu);
    EXPECT_EQ(r[2].phy_addr(), 0xFFFFu);
    // That PHY does not exist, so the read fails too: all ones are written.
    EXPECT_EQ(r[2].value(), 0xFFFFFFFFu);
}

struct FailedReadRow {
    s32 mode;
    u32 written;
};
class FailedReadTest : public PhyPowerTest, public ::testing::WithParamInterface<FailedReadRow> {};
TEST_P(FailedReadTest, WritesFromAllOnes) {
    gw().switch_chip().fail_next(0, 1);
    power(2, GetParam().mode);
    const auto r = requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(mii(r[2]), (Mii{1, 9, 0, GetParam().written}));
}
INSTANTIATE_TEST_SUITE_P(Modes, FailedReadTest,
                         ::testing::Values(FailedReadRow{0, 0xFFFFFFFF},
                                           FailedReadRow{1, 0xFFFFF7FF}));

TEST_F(PhyPowerTest, RestartHandlerSetsRestartBitOnItsPhy) {
    gw().switch_chip().clear_requests();
    restart_AN_ephy(9);
    const auto r = requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(mii(r[0]), (Mii{0, 9, 0, 0}));
    EXPECT_EQ(mii(r[1]), (Mii{1, 9, 0, 0x3300}));
    EXPECT_EQ(gw().switch_chip().phy_stats(9).an_restarts, 1u);
}

TEST_F(PhyPowerTest, RestartHandlerUsesLow16BitsOfData) {
    gw().switch_chip().clear_requests();
    restart_AN_ephy(0x12345);
    const auto r = requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].phy_addr(), 0x2345u);
    EXPECT_EQ(r[1].phy_addr(), 0x2345u);
    EXPECT_EQ(r[1].value(), 0xFFFFFFFFu) << "no such PHY: the read failed";
}

// Power-ups less than five seconds apart share one restart timer, which ends
// five seconds after the last of them and restarts every PHY powered up.
TEST_F(PhyPowerTest, BurstOfPowerUpsRestartsEveryPhyOnce) {
    const u32 t0 = gw().now();
    power(2, 1); // PHY 9
    gw().run(200);
    power(3, 1); // PHY 10
    power(2, 1); // PHY 9 again: still one restart for it
    const auto t = restart_timer();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->expires, t0 + 700);

    gw().run(499);
    EXPECT_EQ(gw().switch_chip().phy_stats(9).an_restarts, 0u);
    gw().run(1);
    EXPECT_EQ(gw().switch_chip().phy_stats(9).an_restarts, 1u);
    EXPECT_EQ(gw().switch_chip().phy_stats(10).an_restarts, 1u);
    EXPECT_FALSE(restart_timer());

    // Idle again: the next power-up starts a fresh five seconds.
    power(4, 1); // PHY 11
    gw().run(500);
    EXPECT_EQ(gw().switch_chip().phy_stats(11).an_restarts, 1u);
    EXPECT_EQ(gw().switch_chip().phy_stats(9).an_restarts, 1u);
}

} // namespace
