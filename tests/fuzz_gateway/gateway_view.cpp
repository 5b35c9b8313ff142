/*
 * Copies the state of the booted fuzz gateway into plain values, so that a view taken before a
 * later boot or unload can still be compared with one taken after it. view() gathers the module's
 * bytes, the kernel's records and the simulated hardware; expect_same() then sets two such views
 * side by side. standard_strap() gives tests a set-up byte that selects the standard profile.
 */
#include "gateway_view.hpp"

#include "fuzz_gateway.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace fgtest {

View view() {
    sim::Gateway &gw = fuzzgw::gateway();
    View s;
    s.state.assign(reinterpret_cast<const u8 *>(&det),
                   reinterpret_cast<const u8 *>(&det) + sizeof det);
    // Zeroed in place rather than cut out, so every other field keeps its offset:
    // state[offsetof(detector_state, lan_port_stats)] still finds that byte.
    for (const timer_list *t :
         {&det.loop_detect_timer, &det.loop_cancel_timer, &det.restart_AN_ephy_timer}) {
        const auto at = reinterpret_cast<const u8 *>(t) - reinterpret_cast<const u8 *>(&det);
        std::fill_n(s.state.begin() + at, sizeof *t, u8{0});
    }
    for (const host_kernel::PendingTimer &t : host_kernel::pending_timers())
        s.timers.emplace_back(t.timer, t.expires, t.fires_at, t.fn, t.data);
    s.now = host_kernel::now_ticks();
    s.fired = host_kernel::timers_fired();
    s.paths = host_kernel::proc_paths();
    for (const std::string &p : s.paths)
        s.texts.push_back(host_kernel::read_proc_file(p).text);
    s.events = host_kernel::proc_events();
    s.copy_calls = host_kernel::copy_from_user_calls();
    s.log = host_kernel::printk_text();
    const host_kernel::SkbCounters b = host_kernel::skb_counters();
    const host_kernel::MisuseCounts m = host_kernel::misuse_counts();
    const sim::DriverCounters d = gw.driver();
    s.counts = {b.live,       b.double_frees, m.uninit_timer,
                m.timer,      m.lock,         m.proc,
                m.skb,        m.sleep,        d.macsend_calls,
                d.null_sends, d.send_drops,   d.rx_frames,
                d.consumed,   d.to_stack,     gw.switch_chip().requests().size()};
    // The first five places must stay in the order of enum Work, which tests index by: created is
    // place 2, kSkbsMade, and reads() is place 4, kSocReads.
    s.work = {b.alloc_calls,
              b.copy_calls,
              b.created,
              b.freed,
              gw.soc().reads(),
              gw.soc().reads_of(sim::kRegBonding),
              gw.soc().reads_of(sim::kRegChip),
              gw.soc().reads_of(sim::kRegStrap),
              gw.soc().reads_of(sim::kRegFlashA),
              gw.soc().reads_of(sim::kRegFlashB)};
    s.hardware = ldtest::hardware(gw);
    s.hook = check_rcv_hook;
    s.loaded = gw.loaded();
    return s;
}

std::uint8_t standard_strap() {
    const auto straps = fuzzcheck::profile_straps();
    for (std::size_t i = 0; i < straps.size(); i++)
        if (straps[i].profile == HW_PROFILE_STANDARD)
            return static_cast<std::uint8_t>(i);
    // Reached only when no strap matches; the failure is recorded and index 0 is returned all the
    // same.
    ADD_FAILURE() << "no strap of the standard profile";
    return 0;
}

// Work is left out because a run that skips repeated frames makes fewer buffers yet must leave the
// same gateway. EXPECT rather than ASSERT lets one call report all differing fields.
void expect_same(const View &a, const View &b) {
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.timers, b.timers);
    EXPECT_EQ(a.now, b.now);
    EXPECT_EQ(a.fired, b.fired);
    EXPECT_EQ(a.paths, b.paths);
    EXPECT_EQ(a.texts, b.texts);
    EXPECT_EQ(a.events, b.events);
    EXPECT_EQ(a.copy_calls, b.copy_calls);
    EXPECT_EQ(a.log, b.log);
    EXPECT_EQ(a.counts, b.counts);
    EXPECT_EQ(a.hardware.registers, b.hardware.registers);
    EXPECT_EQ(a.hardware.phy_counts, b.hardware.phy_counts);
    EXPECT_EQ(a.hardware.port_phys, b.hardware.port_phys);
    EXPECT_EQ(a.hardware.soc, b.hardware.soc);
    EXPECT_EQ(a.hook, b.hook);
    EXPECT_EQ(a.loaded, b.loaded);
}

} // namespace fgtest
