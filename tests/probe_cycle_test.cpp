// The probe cycle: which frames each cycle hands to the driver, in which order,
// and when the probe timer runs (re-arm, the jiffies wrap, switching on and off).
#include "gateway_fixture.hpp"
#include "held_run.hpp"
#include "named_row.hpp"
#include "sent_probes.hpp"

#include "detector/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ldtest::PrintTo;

using host_kernel::SkbOp;
using ldtest::probe_set;
using ldtest::SentProbe;

// Looks the timer up by its address among the armed ones; an empty result means it is not pending.
std::optional<u32> probe_timer_expiry() {
    for (const auto &t : host_kernel::pending_timers())
        if (t.timer == &det.loop_detect_timer)
            return t.expires;
    return std::nullopt;
}

// Writes straight into the detector's state. The length has to be set along with the entries
// because the cycle goes by it; entries beyond it keep their old content.
void set_vlan_entries(const std::vector<vlan_entry> &entries) {
    for (size_t i = 0; i < entries.size(); i++)
        det.vlan_entries[i] = entries[i];
    det.vlan_entry_len = static_cast<s32>(entries.size());
}

struct CycleRow {
    const char *name;
    sim::Config config;
    std::vector<vlan_entry> entries;
    std::vector<SentProbe> expected;
};

class ProbeCycleTableTest : public GatewayTest, public ::testing::WithParamInterface<CycleRow> {};

TEST_P(ProbeCycleTableTest, OneCycleSendsTheFrameSets) {
    const CycleRow &row = GetParam();
    boot(row.config);
    set_vlan_entries(row.entries);
    gw().clear_sent();

    send_detect_packet(0);

    const auto sent = gw().sent();
    EXPECT_EQ(ldtest::sent_probes(sent), row.expected);
    for (const auto &f : sent)
        EXPECT_EQ(f.selector, 0x80000000u);
}

const sim::Config kFour{.ports = 4};
const sim::Config kEight{.eight_port = true};

INSTANTIATE_TEST_SUITE_P(
    Cycles, ProbeCycleTableTest,
    ::testing::Values(
        CycleRow{"four_ports_untagged", kFour, {}, probe_set({0x02, 0x04, 0x08, 0x01})},
        CycleRow{"six_ports_untagged",
                 {.ports = 6},
                 {},
                 probe_set({0x02, 0x04, 0x08, 0x10, 0x20, 0x01})},
        CycleRow{"eight_ports_two_entries",
                 kEight,
                 {{100, 0}, {200, 300}},
                 ldtest::joined(probe_set({0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x01}, {100}),
                                probe_set({0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x01},
                                          {300, 200}))},
        CycleRow{"zero_entry_is_untagged", kFour, {{0, 0}}, probe_set({0x02, 0x04, 0x08, 0x01})},
        CycleRow{"single_port_untagged",
                 {.ports = 4, .profile = sim::Profile::SinglePort},
                 {},
                 probe_set({0x01})},
        CycleRow{"single_port_three_entries",
                 {.ports = 4, .profile = sim::Profile::SinglePort},
                 {{10, 0}, {20, 0}, {30, 0}},
                 ldtest::joined(ldtest::joined(probe_set({0x01}, {10}), probe_set({0x01}, {20})),
                                probe_set({0x01}, {30}))},
        CycleRow{"tagged_ingress_as_standard",
                 {.ports = 4, .profile = sim::Profile::TaggedIngress},
                 {},
                 probe_set({0x02, 0x04, 0x08, 0x01})},
        CycleRow{"one_port", {.ports = 1}, {}, probe_set({0x01})},
        CycleRow{"no_port", {.ports = 0}, {}, probe_set({0x01})}),
    [](const auto &info) { return std::string(info.param.name); });

class ProbeCycleTest : public GatewayTest {
  protected:
    sim::Config config() const override { return {.ports = 4}; }
};

// The run of 99 ticks shows that nothing leaves early; tick 100 must then bring all four frames.
// The expiry of 600 is that tick plus the period of 500.
TEST_F(ProbeCycleTest, FirstCycleOneSecondAfterLoadThenEveryFiveSeconds) {
    const u32 loaded_at = gw().now();
    EXPECT_EQ(probe_timer_expiry(), loaded_at + 100);

    gw().run(99);
    EXPECT_TRUE(gw().sent().empty());
    gw().run(1);
    ASSERT_EQ(gw().sent().size(), 4u);
    EXPECT_EQ(gw().sent()[0].when, loaded_at + 100);
    EXPECT_EQ(probe_timer_expiry(), loaded_at + 600) << "re-armed 500 ticks after the cycle";
}

TEST_F(ProbeCycleTest, PeriodHoldsAcrossTheJiffiesWrap) {
    // The clock starts five minutes before the 32-bit wrap: ten minutes of
    // cycles cross it.
    gw().run(600 * HZ);
    std::vector<u32> cycle_starts;
    const auto sent = gw().sent();
    // Four ports give four frames a cycle, so every fourth frame opens one.
    for (size_t i = 0; i < sent.size(); i += 4)
        cycle_starts.push_back(sent[i].when);
    ASSERT_GE(cycle_starts.size(), 100u);
    bool crossed = false;
    for (size_t i = 1; i < cycle_starts.size(); i++) {
        // The u32 subtraction works modulo 2^32, so the gap comes out as 500 even where the later
        // time is the smaller number. That smaller number is what marks the crossing.
        EXPECT_EQ(cycle_starts[i] - cycle_starts[i - 1], 500u) << "cycle " << i;
        crossed = crossed || cycle_starts[i] < cycle_starts[i - 1];
    }
    EXPECT_TRUE(crossed) << "the run did not cross the wrap";
}

TEST_F(ProbeCycleTest, SwitchedOffNoCyclesAndNoTimer) {
    det.LoopbackEnable = 0;
    start_detect();
    EXPECT_FALSE(probe_timer_expiry().has_value());
    gw().run(60 * HZ);
    EXPECT_TRUE(gw().sent().empty());
}

// Counted from the first cycle, detection goes off at 200 and on at 300. The timer must return to
// its old expiry at 500, not to 300 + 100, so the last two runs stop at 499 and 500.
TEST_F(ProbeCycleTest, OffAndOnWithinAPeriodKeepsTheStoredExpiry) {
    gw().run(100); // first cycle; next due at +500
    const u32 next = *probe_timer_expiry();
    gw().clear_sent();

    gw().run(200);
    det.LoopbackEnable = 0;
    start_detect();
    gw().run(100);
    det.LoopbackEnable = 1;
    start_detect();
    EXPECT_EQ(probe_timer_expiry(), next);

    gw().run(199);
    EXPECT_TRUE(gw().sent().empty()) << "a cycle ran before the stored expiry";
    gw().run(1);
    EXPECT_EQ(gw().sent().size(), 4u);
}

// Switched off for a while after a cycle (next one stored 500 ticks ahead),
// then on again: a stored expiry that is not within the next probe period has
// passed, even when the 32-bit tick counter makes it look ahead again.
struct OffRow {
    const char *name;
    u32 off_ticks;
};
class OnAgainTest : public GatewayTestWithParam<OffRow> {
  protected:
    sim::Config config() const override { return {.ports = 4}; }
};

TEST_P(OnAgainTest, PassedStoredExpiryRunsAtTheNextTick) {
    gw().run(100);
    gw().clear_sent();
    det.LoopbackEnable = 0;
    start_detect();
    gw().run(GetParam().off_ticks);
    det.LoopbackEnable = 1;
    start_detect();
    const u32 now = gw().now();
    gw().run(1);
    ASSERT_EQ(gw().sent().size(), 4u) << "no cycle at the next tick";
    EXPECT_EQ(gw().sent()[0].when, now + 1);
    gw().run(500);
    EXPECT_EQ(gw().sent().size(), 8u) << "the cycle re-armed one period ahead";
}
INSTANTIATE_TEST_SUITE_P(OffFor, OnAgainTest,
                         ::testing::Values(OffRow{"just_past", 700}, OffRow{"one_tick_past", 501},
                                           // 248.6 days: the stored expiry is 2^31 ticks behind,
                                           // and beyond that it reads as up to 2^31 ticks ahead
                                           OffRow{"half_the_counter", 0x80000000u},
                                           OffRow{"half_the_counter_and_a_period",
                                                  0x80000000u + 501},
                                           OffRow{"all_but_a_period", 0xFFFFFFFFu - 600u}),
                         [](const auto &info) { return std::string(info.param.name); });

// Switched off while a cycle runs on the clock's thread (held before its
// re-arm): the write waits for that cycle, and its re-arm does not survive.
TEST_F(ProbeCycleTest, SwitchOffDuringACycleLeavesNoCycleBehind) {
    host_kernel::Hold before_rearm(
        host_kernel::HoldAt::SpinLock,
        [](const host_kernel::Context &c) { return c.is_timer("loop_detect_timer"); });
    host_kernel::Watch waiting(host_kernel::HoldAt::SyncWait,
                               [](const host_kernel::Context &c) { return !c.atomic(); });
    std::thread writer;
    const bool held = ldtest::run_held(
        before_rearm, [&] { gw().run(HZ); },
        [&] {
            writer = std::thread([&] { gw().write("kelvra/loop_detect", "0  No"); });
            waiting.wait_held(std::chrono::seconds(2)); // the write waits for the cycle
        });
    if (writer.joinable())
        writer.join();
    ASSERT_TRUE(held) << "no cycle reached its re-arm";
    EXPECT_FALSE(probe_timer_expiry().has_value()) << "the cycle re-armed after the switch-off";
    gw().clear_sent();
    gw().run(60 * HZ);
    EXPECT_TRUE(gw().sent().empty()) << "probes after the switch-off";
}

// Here the timer is still armed, 450 ticks from firing, and start_detect() pulls it in to 100
// instead of keeping its expiry.
TEST_F(ProbeCycleTest, StartWhilePendingMovesTheCycleOneSecondAhead) {
    gw().run(100);
    gw().run(50);
    start_detect();
    EXPECT_EQ(probe_timer_expiry(), gw().now() + 100);
}

TEST_F(ProbeCycleTest, NegativeEntryCountSendsNothingButReArms) {
    det.vlan_entry_len = -1;
    gw().run(100);
    EXPECT_TRUE(gw().sent().empty());
    // Re-arming does not depend on frames having been sent, so a cycle that sends nothing is still
    // followed by another.
    EXPECT_EQ(probe_timer_expiry(), gw().now() + 500);
}

TEST_F(ProbeCycleTest, FailedBuildOfFirstEntryStillSendsTheSecond) {
    set_vlan_entries({{100, 0}, {200, 0}});
    host_kernel::fail_nth(SkbOp::Alloc, 1);
    send_detect_packet(0);
    EXPECT_EQ(ldtest::sent_probes(gw().sent()), probe_set({0x02, 0x04, 0x08, 0x01}, {200}));
}

TEST_F(ProbeCycleTest, FailedCopyLeavesOnlyThatPortWithoutProbe) {
    host_kernel::fail_nth(SkbOp::Copy, 2); // the copy for port 3
    send_detect_packet(0);
    EXPECT_EQ(ldtest::sent_probes(gw().sent()), probe_set({0x02, 0x08, 0x01}));
}

TEST_F(ProbeCycleTest, BuildFailingEveryCycleLogsEachAttemptAndKeepsRunning) {
    host_kernel::clear_printk();
    host_kernel::fail_all(SkbOp::Alloc, true);
    // Cycles fall at ticks 100, 600 and 1100, the last on the final tick of the run. Without VLAN
    // entries each makes one allocation attempt, hence three messages.
    gw().run(100 + 2 * 500); // three cycles
    host_kernel::fail_all(SkbOp::Alloc, false);

    EXPECT_TRUE(gw().sent().empty());
    EXPECT_EQ(gw().log(), std::vector<std::string>(3, "Alloc skb fail!!!"));
    EXPECT_TRUE(probe_timer_expiry().has_value());
    gw().run(500);
    EXPECT_EQ(gw().sent().size(), 4u) << "detection resumes with the next cycle";
}

} // namespace
