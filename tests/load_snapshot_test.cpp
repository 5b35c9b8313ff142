// A restored load snapshot is the gateway a load gives: the same files,
// timers, counters and log, and the same future (frames sent, switch
// requests, shutdowns) whatever ran between the snapshot and the restore,
// including a reload that reset the kernel and moved the proc entries.
#include "detector/state.hpp"
#include "hardware_view.hpp"

#include "host_kernel/host_kernel.hpp"
#include "sim/gateway.hpp"
#include "sim/snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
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
                  gw.soc().reads_of(sim::kRegBonding),
                  gw.soc().reads_of(sim::kRegChip),
                  gw.soc().reads_of(sim::kRegStrap),
                  gw.soc().reads_of(sim::kRegFlashA),
                  gw.soc().reads_of(sim::kRegFlashB),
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

/* An operator-edition gateway loaded, its load snapshot, and what it shows
 * and does from there. */
sim::Config operator_config() {
    sim::Config config;
    config.operator_edition = true;
    return config;
}
struct LoadedGateway {
    sim::Gateway gw{operator_config()};
    sim::LoadSnapshot fresh = (gw.load(), sim::LoadSnapshot::take(gw, module_state()));
    Observed at_load = observe(gw);
    Future after_load = run_future(gw);
};

/* The disturbance, then `restore`: the gateway and future of the load, and
 * again after `restore` from the future's own end state, `times` in a row. */
void check_restore(const Disturbance &disturbance,
                   void (sim::LoadSnapshot::*restore)(sim::Gateway &) const, int times) {
    LoadedGateway loaded;
    sim::Gateway &gw = loaded.gw;
    const sim::LoadSnapshot &fresh = loaded.fresh;
    ASSERT_FALSE(loaded.after_load.requests.empty()) << "the loop never shut a port: a weak future";

    disturbance.act(gw);
    (fresh.*restore)(gw);
    EXPECT_TRUE(gw.loaded());
    EXPECT_EQ(observe(gw), loaded.at_load);
    EXPECT_EQ(run_future(gw), loaded.after_load);

    for (int i = 0; i < times; i++)
        (fresh.*restore)(gw);
    EXPECT_EQ(observe(gw), loaded.at_load);
    EXPECT_EQ(run_future(gw), loaded.after_load);
    gw.unload();
    EXPECT_EQ(host_kernel::misuse_counts(), host_kernel::MisuseCounts{});
}

TEST_P(LoadSnapshotTest, RestoreGivesTheLoadedGatewayAndItsFuture) {
    check_restore(GetParam(), &sim::LoadSnapshot::restore, 1);
}

/* The same, the restore going over the loaded module without its exit:
 * everything the exit would change is put back, so the gateway and its
 * future are those of a load again. From the future's end (ports shut,
 * timers pending) twice in a row: the second finds the registry as the
 * first left it. */
TEST_P(LoadSnapshotTest, RestoreSkippingTheExitGivesTheSameGatewayAndFuture) {
    check_restore(GetParam(), &sim::LoadSnapshot::restore_skipping_exit, 2);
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

using ldtest::Hardware;
using ldtest::hardware;

/* The module's state, byte by byte, but for what the kernel keeps in it and
 * the restore may move: the proc entry pointers (a restore after a reload
 * puts the entries at other addresses, and the pointers follow them) and the
 * timers' storage (the kernel's own bookkeeping; the timers as the module
 * sees them are compared by observe()). */
std::vector<u8> state_bytes() {
    std::vector<u8> bytes(reinterpret_cast<const u8 *>(&det),
                          reinterpret_cast<const u8 *>(&det) + sizeof det);
    auto clear = [&](std::size_t offset, std::size_t size) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), size, u8{0});
    };
    clear(offsetof(detector_state, proc_entries), sizeof det.proc_entries);
    clear(offsetof(detector_state, loop_detect_timer), sizeof det.loop_detect_timer);
    clear(offsetof(detector_state, loop_cancel_timer), sizeof det.loop_cancel_timer);
    clear(offsetof(detector_state, restart_AN_ephy_timer), sizeof det.restart_AN_ephy_timer);
    return bytes;
}

/* After a restore, what moves only counts (buffers made and freed, SoC
 * registers read, the switch's and driver's counts read): putting back the
 * counts alone gives the gateway the restore gives, and its future. */
TEST(LoadSnapshotCountsTest, CountsPutBackGiveTheRestoredGateway) {
    struct Row {
        const char *name;
        std::function<void(sim::Gateway &)> act;
    };
    const std::vector<Row> rows = {
        {"nothing", [](sim::Gateway &) {}},
        {"buffers made and freed",
         [](sim::Gateway &) {
             for (int i = 0; i < 3; i++)
                 kfree_skb(host_kernel::make_skb(std::vector<u8>(64, 0xAB)));
         }},
        {"the profile read", [](sim::Gateway &) { (void)hw_profile_query(); }},
        {"a buffer left live", [](sim::Gateway &) { host_kernel::make_skb(std::vector<u8>(64)); }},
    };
    sim::Gateway gw(sim::Config{});
    gw.load();
    const sim::LoadSnapshot fresh = sim::LoadSnapshot::take(gw, module_state());
    const Observed at_load = observe(gw);
    const std::vector<u8> state = state_bytes();
    const Future after_load = run_future(gw);
    for (const Row &row : rows) {
        fresh.restore(gw);
        const std::uint64_t reads = gw.soc().reads();
        row.act(gw);
        if (std::string(row.name) == "the profile read") {
            ASSERT_GT(gw.soc().reads(), reads) << "the row reads no register";
        }
        fresh.restore_counts(gw);
        EXPECT_EQ(observe(gw), at_load) << row.name;
        EXPECT_EQ(state_bytes(), state) << row.name;
        EXPECT_EQ(host_kernel::skb_live_count(), 0u) << row.name;
        EXPECT_EQ(run_future(gw), after_load) << row.name;
    }
    gw.unload();
}

/* Control-file writes made right after a load, before any frame: what a
 * fuzz input's set-up does before its frames. */
struct SetupWrites {
    const char *name;
    sim::Config config;
    std::vector<std::pair<const char *, const char *>> writes; /* path, text */
};
void PrintTo(const SetupWrites &w, std::ostream *os) {
    *os << w.name;
}

class SetupSnapshotTest : public testing::TestWithParam<SetupWrites> {};

/* As a fuzz input's set-up runs: the hardware powered on and the load
 * snapshot restored, then the writes; a snapshot taken after them is kept.
 * Restored onto the powered-on hardware, whatever ran in between, it is the
 * gateway the writes left: module state, kernel, hardware and future alike. */
TEST_P(SetupSnapshotTest, RestoreGivesTheGatewayTheWritesLeft) {
    sim::Gateway gw(GetParam().config);
    gw.load();
    const sim::LoadSnapshot fresh = sim::LoadSnapshot::take(gw, module_state());
    gw.switch_chip().power_on_reset();
    fresh.restore(gw);
    const Hardware before_writes = hardware(gw);
    for (const auto &[path, text] : GetParam().writes)
        gw.write(path, text);
    /* Writes that made no switch request left the hardware as it was. */
    ASSERT_TRUE(gw.switch_chip().requests().empty());
    ASSERT_EQ(hardware(gw), before_writes);
    const sim::LoadSnapshot after_writes = sim::LoadSnapshot::take(gw, module_state());
    const std::vector<u8> state = state_bytes();
    const Observed written = observe(gw);
    const Future future = run_future(gw);

    /* In between: a loop that shuts ports, more writes, a real reload. */
    gw.lan().cable(sim::Attach::port(1), sim::Attach::port(3));
    gw.run(20 * HZ);
    gw.write("kelvra/loop_detect", "3  7/8");
    gw.write("kelvra/loop_lanstatus", "2  0");
    gw.load();
    gw.run(2 * HZ);

    gw.unload(); /* which reopens the ports the loop shut */
    gw.lan().clear();
    gw.switch_chip().power_on_reset();
    after_writes.restore(gw);
    EXPECT_EQ(hardware(gw), before_writes);
    EXPECT_EQ(state_bytes(), state) << "the module's state differs from the one the writes left";
    EXPECT_EQ(observe(gw), written);
    EXPECT_EQ(run_future(gw), future);
    gw.unload();
    EXPECT_EQ(host_kernel::misuse_counts(), host_kernel::MisuseCounts{});
}

sim::Config operator_edition() {
    sim::Config c;
    c.operator_edition = true;
    return c;
}
sim::Config eight_ports() {
    sim::Config c;
    c.eight_port = true;
    return c;
}

INSTANTIATE_TEST_SUITE_P(Writes, SetupSnapshotTest,
                         testing::Values(SetupWrites{"flags_masks_off_and_ethertype",
                                                     {},
                                                     {{"kelvra/loop_lanstatus", "1  0"},
                                                      {"kelvra/loop_lanstatus", "3  0"},
                                                      {"kelvra/loop_detect", "5  0xd"},
                                                      {"kelvra/loop_detect", "6  0x9"},
                                                      {"kelvra/loop_detect", "0  No"},
                                                      {"kelvra/loop_detect", "4  0x88B5"}}},
                                         SetupWrites{"periods_rearmed_and_a_tag",
                                                     operator_edition(),
                                                     {{"kelvra/loop_detect", "1  2"},
                                                      {"kelvra/loop_detect", "2  9"},
                                                      {"kelvra/loop_detect", "3  100/200,300"}}},
                                         SetupWrites{"refused_and_unparsable_writes_log_only",
                                                     eight_ports(),
                                                     {{"kelvra/loop_lanstatus", "9  0"},
                                                      {"kelvra/loop_detect", "hello"},
                                                      {"kelvra/loop_detect", "1  -5"},
                                                      {"kelvra/loop_lanstatus", "7  0"}}}),
                         [](const testing::TestParamInfo<SetupWrites> &info) {
                             return std::string(info.param.name);
                         });

/* A write that asks the switch for something (a port closed by hand powers
 * its PHY down) leaves hardware behind that the snapshot does not hold: it is
 * refused, and the fuzz gateway keeps no such set-up. */
TEST(SetupSnapshotRefusal, WritesThatReachedTheSwitchAreNotKept) {
    sim::Gateway gw(operator_edition());
    gw.load();
    EXPECT_EQ(gw.write("kelvra/operate_lanport", "3  0"), 5);
    ASSERT_FALSE(gw.switch_chip().requests().empty());
    EXPECT_THROW(sim::LoadSnapshot::take(gw, module_state()), std::logic_error);
}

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
