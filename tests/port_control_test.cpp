// Port shutdown and recovery: the bookkeeping of a shutdown, the recovery
// timer, the recovery cycle and its probe burst, sleeping ports, module stop.
#include "gateway_fixture.hpp"
#include "held_run.hpp"
#include "sent_probes.hpp"

#include "detector/state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using ldtest::probe_set;

// Returns nullopt when the recovery timer is idle, which keeps "no recovery planned" distinct from
// an expiry at tick 0 after the counter wraps.
std::optional<u32> cancel_expiry() {
    for (const auto &p : host_kernel::pending_timers())
        if (p.timer == &det.loop_cancel_timer)
            return p.expires;
    return std::nullopt;
}

// Reads the port bit straight from each frame, at byte 10 after the network header, in the order
// of sending. The offset must be set on every frame passed in, and a frame that is too short
// throws instead of giving a wrong value.
std::vector<u8> port_bits(const std::vector<sim::SentFrame> &sent) {
    std::vector<u8> bits;
    for (const auto &f : sent)
        bits.push_back(f.frame.at(static_cast<size_t>(*f.network_offset) + 10));
    return bits;
}

// Character p-1 of port_status is '1' exactly when bit p-1 of lan_port_stats is set.
::testing::AssertionResult StatusMatchesBits() {
    for (int p = 1; p <= 8; p++) {
        const bool bit = det.lan_port_stats & (1u << (p - 1));
        const char c = det.port_status[p - 1];
        // The second half rejects characters other than 0 and 1. Without it a stray 'x' at an open
        // port would pass as "not 1".
        if ((c == '1') != bit || (c != '0' && c != '1'))
            return ::testing::AssertionFailure()
                   << "port " << p << ": port_status '" << c << "', bit " << bit;
    }
    return ::testing::AssertionSuccess();
}

class PortControlTest : public GatewayTest {
  protected:
    sim::Config config() const override { return {.ports = 4}; }
    // Goes by the simulated PHY and not by the detector's own records, so a port that is only
    // marked as shut is noticed.
    bool powered_down(int port) { return gw().switch_chip().powered_down(gw().phy_of(port)); }
    void set_vlan_entries(std::initializer_list<vlan_entry> entries) {
        int i = 0;
        for (const auto &e : entries)
            det.vlan_entries[i++] = e;
        det.vlan_entry_len = i;
    }
};

// The recovery is due after 300 * 100 - 100 = 29900 ticks, one second less than the default period
// of 300 seconds.
TEST_F(PortControlTest, FirstShutdownPowersDownNotifiesAndArmsRecovery) {
    const u32 t = gw().now();
    gw().switch_chip().clear_requests();
    close_lan_port(3);

    EXPECT_EQ(det.lan_port_stats, 0x04);
    EXPECT_EQ(std::string(det.port_status), "00100000");
    EXPECT_TRUE(powered_down(3));
    const auto r = gw().switch_chip().requests();
    ASSERT_EQ(r.size(), 4u);
    // The first three requests are the lookup, read and write of the power-down. The notification
    // comes after them, with 17 in its first word and zeros in the rest.
    EXPECT_EQ(r[3].in, (std::array<u32, 9>{17, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(cancel_expiry(), t + 29900);
    EXPECT_TRUE(StatusMatchesBits());
}

// Shutting a port that is already shut must not extend its recovery. Otherwise a loop reported
// again and again would push the reopening back each time. The expiry still counts from the first
// call, 5000 ticks earlier.
TEST_F(PortControlTest, SecondShutdownOnlyRewritesStatus) {
    const u32 t = gw().now();
    close_lan_port(3);
    gw().run(5000);
    det.port_status[2] = 'x'; // shows the rewrite
    gw().switch_chip().clear_requests();
    close_lan_port(3);
    EXPECT_EQ(det.port_status[2], '1');
    EXPECT_TRUE(gw().switch_chip().requests().empty());
    EXPECT_EQ(cancel_expiry(), t + 29900);
}

// All ports share one recovery timer. Port 2 alone would reopen at t + 29900, but shutting port 3
// at t + 10000 moves the timer to t + 39900, and port 2 waits with it.
TEST_F(PortControlTest, OneRecoveryReopensPortsShutAtDifferentTimes) {
    const u32 t = gw().now();
    close_lan_port(2);
    gw().run(10000);
    close_lan_port(3);
    EXPECT_EQ(cancel_expiry(), t + 39900) << "follows the latest first shutdown";

    // Ends at t + 39899, one tick before the expiry, where both bits (0x06) must still be set. The
    // next tick clears them together.
    gw().run(29899);
    EXPECT_EQ(det.lan_port_stats, 0x06);
    gw().run(1);
    EXPECT_EQ(det.lan_port_stats, 0);
    EXPECT_FALSE(powered_down(2));
    EXPECT_FALSE(powered_down(3));
    EXPECT_TRUE(StatusMatchesBits());
}

// With 10000 ticks left before the wrap, adding 29900 gives a small number, about 19900. A plain
// comparison would take that for the past and reopen the port at once.
TEST_F(PortControlTest, RecoveryExpiryAcrossTheJiffiesWrap) {
    gw().run(200 * HZ); // 100 s before the wrap
    const u32 t = gw().now();
    close_lan_port(1);
    // Checks the premise of the test. If the simulated clock started elsewhere, the sum would not
    // wrap and the test would pass without testing anything.
    ASSERT_LT(t + 29900, t) << "the expiry should lie beyond the wrap";
    gw().run(29899);
    EXPECT_EQ(det.lan_port_stats, 0x01);
    gw().run(1);
    EXPECT_EQ(det.lan_port_stats, 0);
}

// The shortest period leaves 1 * 100 - 100 = 0 ticks, so the expiry is the current tick. The port
// is still reopened by the timer one tick later and not inside the shutdown itself.
TEST_F(PortControlTest, PeriodOfOneRecoversAtTheNextTick) {
    det.LoopCancelPeriod = 1;
    const u32 t = gw().now();
    close_lan_port(2);
    EXPECT_EQ(cancel_expiry(), t);
    gw().run(1);
    EXPECT_EQ(det.lan_port_stats, 0);
}

// The result 0 says that the port was not shut, while 1 reports a real reopening. The loop type is
// cleared either way, but the switch is left alone.
TEST_F(PortControlTest, OpeningAnOpenPortOnlyResetsItsLoopType) {
    det.eth_loop_type[1] = '2';
    gw().switch_chip().clear_requests();
    EXPECT_EQ(open_lan_port(2), 0);
    EXPECT_EQ(det.eth_loop_type[1], '0');
    EXPECT_TRUE(gw().switch_chip().requests().empty());
}

// The ordinary loop type text has four characters. Clearing a type for port 5 would write one
// place behind them, so the text must come out unchanged.
TEST_F(PortControlTest, FifthPortHasStatusButNoLoopType) {
    boot({.ports = 5});
    close_lan_port(5);
    EXPECT_EQ(det.port_status[4], '1');
    memcpy(det.eth_loop_type, "1212", 4);
    EXPECT_EQ(open_lan_port(5), 1);
    EXPECT_EQ(det.port_status[4], '0');
    EXPECT_EQ(std::string(det.eth_loop_type), "1212");
}

// This layout keeps its types in a separate text of eight characters, and port 8 is the last of
// them. Filling all eight with '2' shows that only the last one is cleared.
TEST_F(PortControlTest, EightPortLayoutResetsEveryLoopType) {
    boot({.eight_port = true});
    memcpy(det.eth_loop_type_8port, "22222222", 8);
    EXPECT_EQ(open_lan_port(8), 0);
    EXPECT_EQ(std::string(det.eth_loop_type_8port), "22222220");
}

// Calls the timer's handler directly instead of waiting for the expiry. The types of ports 1 and 4
// are cleared too, although those ports were never shut.
TEST_F(PortControlTest, RecoveryCycleReopensAndSendsTheUntaggedBurst) {
    close_lan_port(2);
    close_lan_port(3);
    memcpy(det.eth_loop_type, "2222", 4);
    gw().clear_sent();

    send_cancel_detect_packet(0);

    EXPECT_EQ(std::string(det.eth_loop_type), "0000");
    EXPECT_EQ(det.lan_port_stats, 0);
    EXPECT_FALSE(powered_down(2));
    EXPECT_FALSE(powered_down(3));
    EXPECT_EQ(port_bits(gw().sent()), (std::vector<u8>{0x02, 0x04, 0x08, 0x01}));
    EXPECT_TRUE(StatusMatchesBits());
}

// The burst depends on at least one port having been reopened. With none shut, the cycle only
// clears the types and sends nothing.
TEST_F(PortControlTest, NothingShutNothingSentTimerStaysIdle) {
    memcpy(det.eth_loop_type, "1200", 4);
    gw().clear_sent();
    send_cancel_detect_packet(0);
    EXPECT_EQ(std::string(det.eth_loop_type), "0000");
    EXPECT_TRUE(gw().sent().empty());
    EXPECT_FALSE(cancel_expiry());
}

// The expected frames depend on the entry count: zero gives the untagged burst and a positive
// count one tagged set per entry. A negative count gives no frames at all, which only the override
// can produce.
struct BurstRow {
    const char *name;
    sim::Config config;
    std::vector<vlan_entry> entries;
    int shut_port;
    std::vector<ldtest::SentProbe> frames;
    std::optional<s32> entry_len = std::nullopt; // instead of the number of entries
    unsigned failed_alloc = 0;                   // this allocation of the burst fails
};
class RecoveryBurstTest : public GatewayTestWithParam<BurstRow> {
  protected:
    sim::Config config() const override { return GetParam().config; }
};
TEST_P(RecoveryBurstTest, BurstFrames) {
    const BurstRow &row = GetParam();
    for (size_t i = 0; i < row.entries.size(); i++)
        det.vlan_entries[i] = row.entries[i];
    // Normally the count follows the list. The override allows a count that doesn't match it, such
    // as -1 with an empty list.
    det.vlan_entry_len = row.entry_len.value_or(static_cast<s32>(row.entries.size()));
    close_lan_port(static_cast<u8>(row.shut_port));
    gw().clear_sent();
    if (row.failed_alloc)
        host_kernel::fail_nth(host_kernel::SkbOp::Alloc, row.failed_alloc);
    send_cancel_detect_packet(0);
    EXPECT_EQ(det.lan_port_stats, 0) << "reopened whatever the burst does";
    EXPECT_EQ(ldtest::sent_probes(gw().sent()), row.frames);
}
// One failed allocation loses all four frames of an entry, so the row that fails the first one
// expects exactly the set for tag 20.
const std::vector<ldtest::SentProbe> kTaggedSet10 = probe_set({0x02, 0x04, 0x08, 0x01}, {10});
const std::vector<ldtest::SentProbe> kTaggedSet20 = probe_set({0x02, 0x04, 0x08, 0x01}, {20});
// The untagged burst follows the number of ports, six frames on six ports, whereas a tagged entry
// gives four frames even on two or eight ports.
INSTANTIATE_TEST_SUITE_P(
    Bursts, RecoveryBurstTest,
    ::testing::Values(
        // The tagged burst is always ports 2, 3, 4 and then 1, entry after entry.
        BurstRow{"eight_ports_two_entries",
                 {.eight_port = true},
                 {{10, 0}, {20, 0}},
                 7,
                 ldtest::joined(kTaggedSet10, kTaggedSet20)},
        BurstRow{"two_ports_one_entry", {.ports = 2}, {{10, 0}}, 2, kTaggedSet10},
        BurstRow{"both_tags_of_an_entry",
                 {.ports = 4},
                 {{30, 40}},
                 1,
                 probe_set({0x02, 0x04, 0x08, 0x01}, {40, 30})},
        // A failed build goes on to the next entry.
        BurstRow{"first_entry_not_built", {.ports = 4}, {{10, 0}, {20, 0}}, 3, kTaggedSet20, {}, 1},
        BurstRow{"one_port_untagged", {.ports = 1}, {}, 1, probe_set({0x01})},
        BurstRow{"six_ports_untagged",
                 {.ports = 6},
                 {},
                 6,
                 probe_set({0x02, 0x04, 0x08, 0x10, 0x20, 0x01})},
        // No profile check: the single-port profile gets the whole burst.
        BurstRow{"single_port_profile",
                 {.ports = 4, .profile = sim::Profile::SinglePort},
                 {},
                 1,
                 probe_set({0x02, 0x04, 0x08, 0x01})},
        BurstRow{"negative_entry_count", {.ports = 4}, {}, 2, {}, -1}),
    [](const auto &info) { return std::string(info.param.name); });

// Switching detection off stops the periodic probes but not the burst after a reopening, so four
// frames are still expected.
TEST_F(PortControlTest, BurstIgnoresDetectionSwitch) {
    det.LoopbackEnable = 0;
    close_lan_port(1);
    gw().clear_sent();
    send_cancel_detect_packet(0);
    EXPECT_EQ(gw().sent().size(), 4u);
}

// Without tags the first failed build ends the whole burst, unlike the tagged case, which carries
// on with the next entry. The ports are already open by then.
TEST_F(PortControlTest, FailedBuildEndsUntaggedBurstButPortsStayOpen) {
    close_lan_port(2);
    gw().clear_sent();
    host_kernel::fail_nth(host_kernel::SkbOp::Alloc, 1);
    send_cancel_detect_packet(0);
    EXPECT_EQ(det.lan_port_stats, 0);
    EXPECT_TRUE(gw().sent().empty());
}

// Commands 25 and 0 are the PHY lookup and the register read. Both fail throughout, yet the port
// still counts as shut and then as reopened, so the recovery does not depend on the switch
// answering.
TEST_F(PortControlTest, FailedSwitchRequestsKeepTheBookkeeping) {
    gw().switch_chip().fail_all(25, true);
    gw().switch_chip().fail_all(0, true);
    const u32 t = gw().now();
    close_lan_port(2);
    EXPECT_EQ(det.lan_port_stats, 0x02);
    EXPECT_EQ(cancel_expiry(), t + 29900);
    EXPECT_EQ(open_lan_port(2), 1);
    EXPECT_EQ(det.lan_port_stats, 0);
    EXPECT_TRUE(StatusMatchesBits());
}

class OperatorEditionTest : public PortControlTest {
  protected:
    sim::Config config() const override { return {.ports = 4, .operator_edition = true}; }
};

// A value of 0 at index 1 means that port 2 is asleep. The cycle must skip it entirely, its loop
// type included, and as nothing was reopened there is no burst.
TEST_F(OperatorEditionTest, SleepingPortStaysShutThroughRecovery) {
    close_lan_port(2);
    det.sleep_lanport_st[1] = 0;
    det.eth_loop_type[1] = '2';
    gw().clear_sent();
    send_cancel_detect_packet(0);
    EXPECT_EQ(det.lan_port_stats, 0x02);
    EXPECT_EQ(det.eth_loop_type[1], '2');
    EXPECT_TRUE(powered_down(2));
    EXPECT_TRUE(gw().sent().empty());
}

// Restricts a hold to locks taken inside the recovery timer. Locks taken elsewhere, such as by the
// probe timer during the same run, must not count towards the chosen number.
bool in_recovery_timer(const host_kernel::Context &c) {
    return c.is_timer("loop_cancel_timer");
}

// A recovery cycle that reopens nothing drops its timer only when no port is
// shut: a loop shut port 3 while the cycle ran (held before its last locked
// step: one per port, then the delete), and that shutdown keeps its recovery.
TEST_F(OperatorEditionTest, CycleKeepsTheRecoveryOfAPortShutMeanwhile) {
    gw().write("kelvra/operate_lanport", "2  0"); // shut by hand and asleep: arms the recovery
    // The number 5 stands for four port steps and then the delete step. It has to change with the
    // port count or with any lock added to the cycle.
    host_kernel::Hold before_delete(host_kernel::HoldAt::SpinLock, in_recovery_timer, 5);
    ASSERT_TRUE(ldtest::run_held(
        before_delete, [&] { gw().run(300 * HZ); }, [&] { close_lan_port(3); }))
        << "the cycle never reached its delete step";
    EXPECT_TRUE(timer_pending(&det.loop_cancel_timer)) << "port 3 shut with no recovery ahead";
    // The step for port 3 was already over when the port was shut, so this cycle cannot reopen it.
    // Port 2 remains shut because it sleeps.
    EXPECT_EQ(det.lan_port_stats, port_bit(2) | port_bit(3));
}

// The recovery cycle tests the sleep state in the same locked step as the
// reopening: held right before port 2's step, a hand close that puts port 2
// to sleep meanwhile is seen.
TEST_F(OperatorEditionTest, HandCloseDuringTheCycleKeepsThePortShut) {
    close_lan_port(2); // shut by a loop, awake: the cycle would reopen it
    // The second lock is the step for port 2, as the cycle takes the ports in ascending order.
    // Holding any later would let the port reopen before the hand close arrives.
    host_kernel::Hold before_port_2(host_kernel::HoldAt::SpinLock, in_recovery_timer, 2);
    ASSERT_TRUE(ldtest::run_held(
        before_port_2, [&] { gw().run(300 * HZ); },
        [&] { gw().write("kelvra/operate_lanport", "2  0"); }))
        << "the cycle never reached port 2";
    EXPECT_TRUE(det.lan_port_stats & port_bit(2)) << "port 2 reopened while asleep";
    // The status bit alone would not show a port that was powered up while still marked as shut,
    // so the PHY is checked as well.
    EXPECT_TRUE(gw().switch_chip().powered_down(gw().phy_of(2)));
}

TEST_F(OperatorEditionTest, SixthPortWithoutSleepStateIsReopened) {
    boot({.ports = 6, .operator_edition = true});
    close_lan_port(6);
    send_cancel_detect_packet(0);
    EXPECT_EQ(det.lan_port_stats, 0);
}

// Reopening powers the PHYs up, which arms the restart timer during the stop itself. That timer
// has to be deleted afterwards, or it would fire when the module is gone.
TEST_F(PortControlTest, StopReopensExactlyTheShutPorts) {
    close_lan_port(2);
    close_lan_port(3);
    // Drops the requests of the two shutdowns, so that the six counted below belong to the stop
    // alone.
    gw().switch_chip().clear_requests();
    gw().unload();
    EXPECT_FALSE(powered_down(2));
    EXPECT_FALSE(powered_down(3));
    // Lookup, read and write for each of the two ports, nothing else.
    const auto r = gw().switch_chip().requests();
    ASSERT_EQ(r.size(), 6u);
    // Requests 0 and 3 are the lookups that begin each group of three, and their value is the
    // switch port. Ports 1 and 4, which were never shut, must not appear.
    EXPECT_EQ(r[0].value(), 2u);
    EXPECT_EQ(r[3].value(), 3u);
    EXPECT_TRUE(host_kernel::pending_timers().empty()) << "restart timer deleted with the others";
}

// Four loop type characters do not mean four ports. The stop has to go through all shut ports, or
// ports 5 and 6 would stay without power after the module is removed.
TEST_F(PortControlTest, StopReopensPortsBeyondFourInTheDefaultLayout) {
    boot({.ports = 6});
    close_lan_port(5);
    close_lan_port(6);
    gw().unload();
    EXPECT_FALSE(powered_down(5));
    EXPECT_FALSE(powered_down(6));
}

} // namespace
