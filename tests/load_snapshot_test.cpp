// A restored load snapshot is the gateway a load gives: the same files,
// timers, counters and log, and the same future (frames sent, switch
// requests, shutdowns) whatever ran between the snapshot and the restore,
// including a reload that reset the kernel and moved the proc entries.
#include "detector/state.hpp"

#include "host_kernel/host_kernel.hpp"
#include "sim/gateway.hpp"
#include "sim/snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

sim::ModuleState module_state() {
    return {&det, sizeof det, [](const proc_dir_entry *from, proc_dir_entry *to) {
                for (struct proc_dir_entry *&entry : det.proc_entries)
                    if (entry == from)
                        entry = to;
            }};
}

/* What a test can see of a loaded gateway at one moment. */
struct Observed {
    std::vector<std::string> paths;
    std::vector<std::string> texts;
    std::vector<std::tuple<const timer_list *, u32, host_kernel::Tick, timer_fn_t, u32>> timers;
    host_kernel::Tick now;
    std::vector<std::uint64_t> counters;
    std::string log;
    bool hook;
    bool operator==(const Observed &) const = default;
};

Observed observe(sim::Gateway &gw) {
    Observed o;
    o.paths = host_kernel::proc_paths();
    for (const std::string &p : o.paths)
        o.texts.push_back(gw.cat(p));
    for (const host_kernel::PendingTimer &t : host_kernel::pending_timers())
        o.timers.emplace_back(t.timer, t.expires, t.fires_at, t.fn, t.data);
    o.now = host_kernel::now_ticks();
    const host_kernel::SkbCounters s = host_kernel::skb_counters();
    const host_kernel::MisuseCounts m = host_kernel::misuse_counts();
    const sim::DriverCounters d = gw.driver();
    o.counters = {s.alloc_calls,
                  s.copy_calls,
                  s.created,
                  s.freed,
                  s.live,
                  s.double_frees,
                  m.uninit_timer,
                  m.timer,
                  m.lock,
                  m.proc,
                  m.skb,
                  d.macsend_calls,
                  d.rx_frames,
                  d.consumed,
                  d.to_stack,
                  gw.soc().reads(),
                  gw.switch_chip().requests().size(),
                  gw.sent().size(),
                  host_kernel::copy_from_user_calls(),
                  host_kernel::timers_fired()};
    o.log = host_kernel::printk_text();
    o.hook = check_rcv_hook != nullptr;
    return o;
}

/* The next 40 s with a cable between ports 1 and 2 and a write on the way:
 * what the module sends, asks of the switch and lists at the end. */
struct Future {
    std::vector<std::tuple<u32, int, sim::Bytes>> sent;
    std::vector<std::tuple<u32, u32, u32, u32>> requests;
    std::string listing;
    std::string status;
    bool operator==(const Future &) const = default;
};

Future run_future(sim::Gateway &gw) {
    gw.lan().clear();
    gw.switch_chip().power_on_reset();
    const sim::ElementId cable = gw.lan().cable(sim::Attach::port(1), sim::Attach::port(2));
    gw.run(12 * HZ);
    EXPECT_EQ(gw.write("kelvra/loop_detect", "1  3"), 5);
    gw.run(28 * HZ);
    gw.lan().remove(cable);
    Future f;
    for (const sim::SentFrame &s : gw.sent())
        f.sent.emplace_back(s.when, s.port, s.frame);
    for (const sim::SwitchRequest &r : gw.switch_chip().requests())
        f.requests.emplace_back(r.when, r.cmd(), r.phy_addr(), r.value());
    f.listing = gw.cat("kelvra/loop_detect");
    f.status = gw.cat("kelvra/loop_detect_status");
    return f;
}

struct Disturbance {
    const char *name;
    std::function<void(sim::Gateway &)> act;
};
void PrintTo(const Disturbance &d, std::ostream *os) {
    *os << d.name;
}

class LoadSnapshotTest : public testing::TestWithParam<Disturbance> {};

TEST_P(LoadSnapshotTest, RestoreGivesTheLoadedGatewayAndItsFuture) {
    sim::Config config;
    config.operator_edition = true;
    sim::Gateway gw(config);
    gw.load();
    const sim::LoadSnapshot fresh = sim::LoadSnapshot::take(gw, module_state());
    const Observed at_load = observe(gw);
    const Future after_load = run_future(gw);
    ASSERT_FALSE(after_load.requests.empty()) << "the loop never shut a port: a weak future";

    GetParam().act(gw);
    fresh.restore(gw);
    EXPECT_TRUE(gw.loaded());
    EXPECT_EQ(observe(gw), at_load);
    EXPECT_EQ(run_future(gw), after_load);

    /* And again, from the future's own end state. */
    fresh.restore(gw);
    EXPECT_EQ(observe(gw), at_load);
    EXPECT_EQ(run_future(gw), after_load);
    gw.unload();
    EXPECT_EQ(host_kernel::misuse_counts(), host_kernel::MisuseCounts{});
}

INSTANTIATE_TEST_SUITE_P(
    Disturbances, LoadSnapshotTest,
    testing::Values(Disturbance{"nothing", [](sim::Gateway &) {}},
                    Disturbance{"writes_and_a_hand_close",
                                [](sim::Gateway &gw) {
                                    gw.write("kelvra/loop_detect", "3  100/200");
                                    gw.write("kelvra/loop_detect", "0  No");
                                    gw.write("kelvra/operate_lanport", "3  0");
                                    gw.write("kelvra/loop_lanstatus", "1  0");
                                }},
                    Disturbance{"unloaded", [](sim::Gateway &gw) { gw.unload(); }},
                    Disturbance{"buffers_and_failures_pending",
                                [](sim::Gateway &gw) {
                                    host_kernel::fail_nth(host_kernel::SkbOp::Alloc, 3);
                                    host_kernel::fail_copy_from_user_nth(2);
                                    gw.run(3 * HZ);
                                }},
                    Disturbance{"reloaded_kernel_reset_entries_moved",
                                [](sim::Gateway &gw) {
                                    gw.load();
                                    gw.run(7 * HZ);
                                }},
                    Disturbance{"a_day_later", [](sim::Gateway &gw) { gw.run(24u * 3600u * HZ); }}),
    [](const testing::TestParamInfo<Disturbance> &info) { return std::string(info.param.name); });

TEST(LoadSnapshotRefusal, OnlyRightAfterALoadAndOnlyOntoTheSameSetUp) {
    sim::Gateway gw;
    EXPECT_THROW(sim::LoadSnapshot::take(gw, module_state()), std::logic_error) << "not loaded";
    gw.load();
    EXPECT_THROW(sim::LoadSnapshot::take(gw, {}), std::invalid_argument) << "no module storage";
    const sim::LoadSnapshot fresh = sim::LoadSnapshot::take(gw, module_state());
    EXPECT_TRUE(fresh.matches(gw));

    gw.set_eight_port(true);
    EXPECT_FALSE(fresh.matches(gw));
    EXPECT_THROW(fresh.restore(gw), std::logic_error);
    gw.set_eight_port(false);
    gw.set_port_map({0, 1, 2, -1, -1, -1});
    EXPECT_THROW(fresh.restore(gw), std::logic_error) << "another port map";
    gw.set_port_map({0, 1, 2, 3, -1, -1});
    EXPECT_NO_THROW(fresh.restore(gw));

    gw.lan().cable(sim::Attach::port(1), sim::Attach::port(2));
    gw.run(3 * HZ);
    EXPECT_THROW(sim::LoadSnapshot::take(gw, module_state()), std::logic_error)
        << "the module has sent probes since its load";
}

} // namespace
