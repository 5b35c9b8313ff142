// A broadcast storm for simulated minutes while the module finds the loop.
// Hub A joins LAN ports 1, 2 and 3; two parallel cables tie it to hub B, on
// which a host floods broadcasts every tick. The cable pair is a loop of its
// own, so every broadcast circles between the hubs until the LAN's hop budget
// drops it: a storm, bounded only by that budget. Meanwhile the probes find
// the loop through hub A, ports are shut, reopened by every recovery cycle and
// shut again. Asserted: each time ports are open, the first of our probes to
// come back shuts a port before any other frame arrives; no packet buffer
// leaks; nothing is left on the wire or alive from one tick to the next; and
// within a tick the frames in flight and buffers alive stay under bounds that
// follow from the hop budget and the hubs' sizes.
#include "gateway_fixture.hpp"
#include "named_row.hpp"

#include "detector/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ldtest::PrintTo;

constexpr host_kernel::Tick kSoakTicks = 3 * 60 * HZ; // three minutes of storm
constexpr unsigned kRecoverySeconds = 20;             // several recovery cycles in the soak

// The LAN as built below, for the bounds.
constexpr int kHubAMembers = 5;    // ports 1, 2, 3 and the two cables to hub B
constexpr int kHubBMembers = 3;    // the two cables and the storm host
constexpr int kStormPerTick = 1;   // the host's broadcasts per tick
constexpr int kProbesPerCycle = 4; // one per LAN port

class StormSoak : public GatewayTest {
  protected:
    sim::Config config() const override { return {.ports = 4}; }

    static bool is_our_probe(std::span<const u8> frame) {
        return frame.size() >= 26 &&
               std::equal(frame.begin() + 6, frame.begin() + 12, sim::kDefaultStationMac.begin()) &&
               frame[12] == 0xFF && frame[13] == 0xFA && std::memcmp(&frame[14], "sofree", 6) == 0;
    }
};

TEST_F(StormSoak, LoopFoundAndShutWhileTheStormStaysBounded) {
    ASSERT_EQ(gw().write("kelvra/loop_detect", "2  " + std::to_string(kRecoverySeconds)),
              static_cast<int>(std::to_string(kRecoverySeconds).size() + 4));

    sim::Lan &lan = gw().lan();
    const sim::ElementId hub_a = lan.hub();
    const sim::ElementId hub_b = lan.hub();
    for (int p = 1; p <= 3; p++)
        lan.cable(sim::Attach::port(p), sim::Attach::hub(hub_a));
    lan.cable(sim::Attach::hub(hub_a), sim::Attach::hub(hub_b));
    lan.cable(sim::Attach::hub(hub_a), sim::Attach::hub(hub_b));
    sim::HostConfig storm;
    storm.period = 1;
    const sim::ElementId host = lan.host(sim::Attach::hub(hub_b), storm);

    // Bounds. One frame entering the LAN is copied at most (members - 1)
    // times per hub and travels at most hop_budget hops, so it yields at most
    // sum over h = 1..budget of k^h frames on wires, k the largest fan-out.
    // Everything sent in one tick is delivered within that tick.
    const unsigned budget = lan.hop_budget();
    const std::uint64_t fan_out = std::max(kHubAMembers, kHubBMembers) - 1;
    std::uint64_t copies = 0, power = 1;
    for (unsigned h = 1; h <= budget; h++)
        copies += (power *= fan_out);
    const std::uint64_t in_flight_bound = (kStormPerTick + kProbesPerCycle) * copies;
    // Buffers: one received frame at a time, plus a probe frame set being built.
    const std::uint64_t live_bound = 1 + kProbesPerCycle;

    // The order of what happens, from the frame and switch observers: 'P' one
    // of our probes reaches a gateway port, 'F' any other frame does, 'D' a
    // PHY is powered down, 'U' one is powered up.
    std::string order;
    std::uint64_t max_in_flight = 0, max_live = 0;
    gw().set_frame_observer([&](const sim::FrameEvent &e) {
        max_in_flight = std::max<std::uint64_t>(max_in_flight, lan.in_flight());
        max_live = std::max<std::uint64_t>(max_live, host_kernel::skb_live_count());
        if (e.to.kind == sim::Point::Kind::Port && e.fate == sim::Fate::Delivered)
            order += is_our_probe(e.frame) ? 'P' : 'F';
    });
    gw().switch_chip().set_request_observer([&](const sim::SwitchRequest &r) {
        if (r.cmd() != sim::kSwitchMiiWrite || r.failed())
            return;
        if (r.value() & sim::kBmcrPowerDown)
            order += 'D';
        else if (!(r.value() & sim::kBmcrRestartAn))
            order += 'U';
    });

    std::uint64_t busy_ticks = 0;
    for (host_kernel::Tick t = 0; t < kSoakTicks; t++) {
        gw().run(1);
        ASSERT_EQ(lan.in_flight(), 0u) << "frames carried over a tick at " << t;
        ASSERT_EQ(host_kernel::skb_live_count(), 0u) << "buffers alive between ticks at " << t;
        busy_ticks += det.lan_port_stats != 0;
    }
    gw().set_frame_observer({});
    gw().switch_chip().set_request_observer({});

    RecordProperty("broadcasts", static_cast<int>(lan.host_stats(host).sent));
    RecordProperty("frames_received", static_cast<int>(gw().driver().rx_frames));
    RecordProperty("max_in_flight", static_cast<int>(max_in_flight));
    RecordProperty("in_flight_bound", static_cast<int>(in_flight_bound));
    RecordProperty("max_live_buffers", static_cast<int>(max_live));

    // The storm ran and the hop budget is what ended each broadcast.
    EXPECT_GE(lan.host_stats(host).sent, kSoakTicks - 1);
    EXPECT_GT(lan.hop_budget_drops(), lan.host_stats(host).sent);
    EXPECT_LE(max_in_flight, in_flight_bound);
    EXPECT_LE(max_live, live_bound);

    // Every time ports are open (at the start, after each recovery's
    // power-ups), the first probe that comes back is followed by a shutdown
    // before anything else arrives.
    int epochs = 0;
    for (std::size_t at = 0; at < order.size();) {
        const std::size_t probe = order.find('P', at);
        if (probe == std::string::npos)
            break;
        ASSERT_LT(probe + 1, order.size());
        EXPECT_EQ(order[probe + 1], 'D') << "the first returning probe of period " << epochs
                                         << " shut nothing: " << order.substr(probe, 16);
        epochs++;
        const std::size_t reopen = order.find('U', probe);
        if (reopen == std::string::npos)
            break;
        at = reopen;
    }
    RecordProperty("open_periods", epochs);
    EXPECT_GE(epochs, static_cast<int>(kSoakTicks / HZ / kRecoverySeconds) - 1)
        << "recovery cycles that reopened the ports: fewer than the soak allows";
    EXPECT_GT(busy_ticks, kSoakTicks / 2) << "the looped ports spent most of the storm open";
}

// The module must not become a storm source itself. A period whose tick count
// fits in 32 bits but lies beyond a timer's reach (2^31 - 1 ticks, as jiffies
// are compared wrap-safely) would put the timer's expiry in the past: it fires
// at the next tick, and the probe cycle then runs on every tick, or a shut
// port reopens at once. Such a period is refused; the longest one a timer can
// hold is taken. Either way, during the minute after the write no more than a
// frame set per default probe period goes out and the shut port stays shut.
struct ReachRow {
    const char *name;
    const char *text; // written to loop_detect
    bool taken;
};

class TimerReach : public GatewayTestWithParam<ReachRow> {
  protected:
    sim::Config config() const override { return {.ports = 4}; }
};

TEST_P(TimerReach, PeriodsBeyondATimersReachAreRefused) {
    const ReachRow &row = GetParam();
    gw().lan().cable(sim::Attach::port(2), sim::Attach::port(3));
    gw().run(2 * HZ); // the first cycle found the loop: port 3 shut, recovery pending
    ASSERT_EQ(det.lan_port_stats, port_bit(3));
    gw().clear_sent();
    gw().switch_chip().clear_requests();

    const std::string text = row.text;
    EXPECT_EQ(gw().write("kelvra/loop_detect", text),
              row.taken ? static_cast<int>(text.size() + 1) : -EFAULT);
    gw().run(60 * HZ);

    EXPECT_LE(gw().sent().size(), 4u * (60 / 5 + 1)) << "probe frames in the minute after " << text;
    std::size_t power_ups = 0;
    for (const sim::SwitchRequest &r : gw().switch_chip().requests())
        power_ups += r.cmd() == sim::kSwitchMiiWrite &&
                     !(r.value() & (sim::kBmcrPowerDown | sim::kBmcrRestartAn));
    EXPECT_EQ(power_ups, 0u) << "the shut port was reopened within a minute of " << text;
    EXPECT_EQ(det.lan_port_stats, port_bit(3));
}

INSTANTIATE_TEST_SUITE_P(
    Periods, TimerReach,
    ::testing::Values(ReachRow{"probe_longest", "1  21474836", true},
                      ReachRow{"probe_one_beyond", "1  21474837", false},
                      ReachRow{"probe_ticks_fit_32_bits", "1  42949672", false},
                      ReachRow{"recovery_longest", "2  21474836", true},
                      ReachRow{"recovery_one_beyond", "2  21474837", false},
                      ReachRow{"recovery_ticks_fit_32_bits", "2  30000000", false}),
    [](const ::testing::TestParamInfo<ReachRow> &info) { return std::string(info.param.name); });

} // namespace
