// Unload while frames and control-file writes are still arriving on other
// threads: nothing they do may shut a port or arm a timer behind the stop
// sequence's deletes.
#include "gateway_fixture.hpp"
#include "held_run.hpp"
#include "named_row.hpp"

#include "detector/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using ldtest::PrintTo;

class UnloadRaceTest : public GatewayTest {
  protected:
    sim::Config config() const override { return {.ports = 4}; }
};

TEST_F(UnloadRaceTest, LateShutdownsAndWritesLeaveNothingBehind) {
    for (int round = 0; round < 200; round++) {
        if (round > 0)
            boot({.ports = 4});
        close_lan_port(2);
        std::atomic<bool> done{false};
        std::thread late([&] {
            for (int i = 0; !done.load(); i++) {
                close_lan_port(static_cast<u8>(3 + i % 2));
                param_vaule_modify(1, i % 2 ? "7" : "8");
                param_vaule_modify(2, i % 2 ? "70" : "80");
                start_detect();
            }
        });
        gw().unload();
        done.store(true);
        late.join();

        ASSERT_TRUE(host_kernel::pending_timers().empty()) << "round " << round;
        for (int p = 1; p <= 4; p++)
            ASSERT_TRUE(gw().link_up(p)) << "port " << p << " left dark, round " << round;
    }
}

// Unload while a probe cycle runs on the clock's thread (held at its first
// allocation): unload returns only after that cycle, so no frame is handed
// over once it has returned.
TEST_F(UnloadRaceTest, NoFrameHandedOverAfterUnloadReturned) {
    host_kernel::Hold at_alloc(host_kernel::HoldAt::SkbAlloc, [](const host_kernel::Context &c) {
        return c.is_timer("loop_detect_timer");
    });
    host_kernel::Watch waiting(host_kernel::HoldAt::SyncWait,
                               [](const host_kernel::Context &c) { return !c.atomic(); });
    std::atomic<u64> sends_at_return{0};
    std::thread unloader;
    const bool held = ldtest::run_held(
        at_alloc, [&] { gw().run(HZ); },
        [&] {
            unloader = std::thread([&] {
                gw().unload();
                sends_at_return = gw().driver().macsend_calls;
            });
            waiting.wait_held(std::chrono::seconds(2)); // unload waits for the cycle
        });
    if (unloader.joinable())
        unloader.join();
    ASSERT_TRUE(held) << "no cycle reached its allocation";
    EXPECT_EQ(gw().driver().macsend_calls, sends_at_return.load())
        << "frames handed over after unload returned";
}

// What may still arrive while unload removes the control files, after its
// deletes: a shutdown by a late writer or a returning probe, a start of
// detection. None may shut a port or arm a timer behind the deletes.
struct LateRow {
    const char *name;
    std::function<void()> act;
};
class LateActionTest : public GatewayTestWithParam<LateRow> {
  protected:
    sim::Config config() const override { return {.ports = 4}; }
};

TEST_P(LateActionTest, NothingShutOrArmedBehindTheDeletes) {
    close_lan_port(2); // one port for unload to reopen
    host_kernel::Hold after_deletes(host_kernel::HoldAt::ProcRemove,
                                    [](const host_kernel::Context &c) { return !c.atomic(); });
    ASSERT_TRUE(ldtest::run_held(
        after_deletes, [&] { gw().unload(); }, GetParam().act))
        << "unload never removed its files";
    EXPECT_TRUE(host_kernel::pending_timers().empty());
    for (int p = 1; p <= 4; p++)
        EXPECT_TRUE(gw().link_up(p)) << "port " << p << " left dark";
}
INSTANTIATE_TEST_SUITE_P(Late, LateActionTest,
                         ::testing::Values(LateRow{"shutdown", [] { close_lan_port(3); }},
                                           LateRow{"returning_probe",
                                                   [] {
                                                       struct sk_buff *skb =
                                                           host_kernel::make_skb(sim::probe_frame(
                                                               sim::kDefaultStationMac, 0x04));
                                                       host_kernel::set_cb_word(
                                                           skb, sim::ingress_marker(1));
                                                       if (check_rcv(skb) == 0)
                                                           kfree_skb(skb);
                                                   }},
                                           LateRow{"start_detection", [] { start_detect(); }}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
