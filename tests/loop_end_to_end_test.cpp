// Loop protection end to end on the simulated LAN: probes leave through the
// driver, cross cables and looped devices, come back through the receive hook,
// and the right port is shut and reopened.
#include "gateway_fixture.hpp"

#include "detector/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using host_kernel::Tick;
using sim::Attach;

// Tests wire the simulated LAN first, then let simulated time run, and compare the detector's own
// record (det, the status files) with the link state on the wire.
class LoopTest : public GatewayTest {
  protected:
    sim::Config config() const override { return {.ports = 4}; }
    // Bit port - 1 stands for the port, so port 3 is 0x04. Ports count from 1; a 0 here would
    // shift by a negative amount.
    bool shut(int port) { return det.lan_port_stats & (1u << (port - 1)); }
    // Read from the simulated link, not from det, so a port marked shut but still lit would be
    // noticed.
    bool dark(int port) { return !gw().link_up(port); }
    std::string status() { return gw().cat("kelvra/loop_detect_status"); }
    std::string types() { return gw().cat("kelvra/loop_detect_status2"); }
    // Runs until the port is shut; the simulated ticks it took, or -1.
    long ticks_until_shut(int port, Tick limit) {
        const Tick start = gw().ticks();
        if (!gw().run_until([&] { return shut(port); }, limit))
            return -1;
        return static_cast<long>(gw().ticks() - start);
    }
};

// Status has one digit per port from the left, 1 for shut. The types line marks both ends of the
// cable with 2, although port 3 alone is shut.
TEST_F(LoopTest, CableBetweenTwoPortsShutsTheHigherWithinOnePeriod) {
    gw().lan().cable(Attach::port(2), Attach::port(3));
    const long took = ticks_until_shut(3, 5 * HZ);
    ASSERT_GE(took, 0) << "port 3 never shut";
    EXPECT_LE(took, 5 * HZ);
    EXPECT_TRUE(dark(3));
    EXPECT_FALSE(shut(2));
    EXPECT_FALSE(dark(2));
    EXPECT_EQ(status(), "00100000\n");
    EXPECT_EQ(types(), "0220\n");
}

// A probe that returns on the port it left by is type 1, not 2, and there is no second port to
// choose from.
TEST_F(LoopTest, LoopedDeviceShutsItsOwnPort) {
    gw().lan().loop_device(Attach::port(1));
    ASSERT_GE(ticks_until_shut(1, 5 * HZ), 0);
    EXPECT_EQ(status(), "10000000\n");
    EXPECT_EQ(types(), "1000\n");
    EXPECT_EQ(det.lan_port_stats, 0x01);
}

// The eight-port layout is booted anew in place of the fixture's four ports; its types line has
// eight digits instead of four.
TEST_F(LoopTest, EightPortGatewayLoopedDeviceOnPort7) {
    boot({.eight_port = true});
    gw().lan().loop_device(Attach::port(7));
    ASSERT_GE(ticks_until_shut(7, 5 * HZ), 0);
    EXPECT_EQ(status(), "00000010\n");
    EXPECT_EQ(types(), "00000010\n");
}

// Two seconds cover the first probe cycle, due one second after loading. 0x0A is binary 1010, so
// bits 1 and 3: ports 2 and 4.
TEST_F(LoopTest, HubJoiningThreePortsShutsAllButTheLowest) {
    const auto hub = gw().lan().hub();
    for (int p : {1, 2, 4})
        gw().lan().cable(Attach::port(p), Attach::hub(hub));
    gw().run(2 * HZ);
    EXPECT_EQ(det.lan_port_stats, 0x0A) << "ports 2 and 4 shut, port 1 left";
}

TEST_F(LoopTest, ReopenedAfterRecoveryAndShutAgainWhileTheLoopIsThere) {
    gw().lan().cable(Attach::port(2), Attach::port(3));
    ASSERT_GE(ticks_until_shut(3, 5 * HZ), 0);

    // Recovery 299 s after the shutdown: port 3 comes back and the recovery
    // burst finds the loop at once, in the same tick.
    const u32 shut_jiffies = gw().now();
    // Drops the shutdown's own PHY writes, so that the list below holds what recovery does and
    // nothing earlier.
    gw().switch_chip().clear_requests();
    gw().run(300 * HZ);
    std::vector<std::pair<u32, bool>> power; // (jiffies, powered up) of each BMCR write
    for (const auto &r : gw().switch_chip().requests())
        if (r.cmd() == 1 && r.phy_addr() == u32(gw().phy_of(3)))
            power.emplace_back(r.when, !(r.value() & 0x0800));
    // One write powers the port up and one powers it down again. Stops here on any other count,
    // since both elements are indexed next.
    ASSERT_EQ(power.size(), 2u);
    EXPECT_EQ(power[0], std::make_pair(shut_jiffies + 29900, true));
    EXPECT_EQ(power[1], std::make_pair(shut_jiffies + 29900, false));
    EXPECT_TRUE(shut(3));
    EXPECT_EQ(status(), "00100000\n");
}

TEST_F(LoopTest, BackForGoodOnceTheCableIsGone) {
    const auto cable = gw().lan().cable(Attach::port(2), Attach::port(3));
    ASSERT_GE(ticks_until_shut(3, 5 * HZ), 0);
    gw().lan().remove(cable);
    // Outlasts the 299 s recovery delay by a second, time enough for the recovery burst to find
    // nothing.
    gw().run(300 * HZ);
    EXPECT_FALSE(shut(3));
    EXPECT_FALSE(dark(3));
    gw().run(30 * 60 * HZ);
    EXPECT_EQ(det.lan_port_stats, 0);
    EXPECT_EQ(status(), "00000000\n");
    EXPECT_EQ(types(), "0000\n");
    // Auto-negotiation was restarted five seconds after the power-up.
    EXPECT_EQ(gw().switch_chip().phy_stats(gw().phy_of(3)).an_restarts, 1u);
}

TEST_F(LoopTest, NoShutdownWithoutALoop) {
    gw().lan().host(Attach::port(1), {.period = 10});
    gw().lan().host(Attach::port(2), {.period = 37});
    gw().run(10 * 60 * HZ);
    EXPECT_EQ(det.lan_port_stats, 0);
    // Shows that traffic really flowed; a silent LAN would pass the check above as well.
    EXPECT_GT(gw().port(1).to_stack, 0u) << "the hosts' frames go up the stack";
}

// The frames carry port bit 0x02 and arrive on port 2, yet must neither shut it nor be kept from
// the stack.
TEST_F(LoopTest, ForeignGatewayProbesAreIgnored) {
    gw().lan().host(
        Attach::port(2),
        {.sends = sim::HostConfig::Sends::ForeignProbe, .period = 50, .port_bit = 0x02});
    gw().run(60 * HZ);
    EXPECT_EQ(det.lan_port_stats, 0);
    EXPECT_GT(gw().port(2).to_stack, 0u);
}

TEST_F(LoopTest, TaggedIngressProfileFindsTheLoopWithVlanProbes) {
    boot({.ports = 4, .profile = sim::Profile::TaggedIngress});
    // Fills the table directly instead of through the control file, so the length must be set by
    // hand. The entry gives one tag, 100; the 0 adds none.
    det.vlan_entries[0] = {100, 0};
    det.vlan_entry_len = 1;
    gw().lan().cable(Attach::port(1), Attach::port(4));
    ASSERT_GE(ticks_until_shut(4, 5 * HZ), 0);
    EXPECT_EQ(types(), "2002\n");
}

// The port must be shut before unloading, or a link that never went down would satisfy the last
// check.
TEST_F(LoopTest, UnloadWithAShutPortBringsItBack) {
    gw().lan().loop_device(Attach::port(2));
    ASSERT_GE(ticks_until_shut(2, 5 * HZ), 0);
    gw().unload();
    EXPECT_FALSE(dark(2));
}

} // namespace
