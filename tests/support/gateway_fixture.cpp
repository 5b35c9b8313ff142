/* gateway_fixture.cpp - boot and teardown checks of the gateway fixture. */
#include "gateway_fixture.hpp"

#include <sstream>

namespace {

// Gives the whole misuse log whichever count failed, so a timer failure can list lock lines too.
// It is streamed into the expectations, which GoogleTest evaluates only on failure.
std::string misuse_text() {
    std::ostringstream out;
    for (const std::string &line : host_kernel::misuse_log())
        out << "\n  " << line;
    return out.str();
}

std::string pending_text(const std::vector<host_kernel::PendingTimer> &timers) {
    std::ostringstream out;
    for (const auto &t : timers)
        out << "\n  timer " << static_cast<const void *>(t.timer) << " expires " << t.expires
            << " data " << t.data;
    return out.str();
}

} // namespace

void GatewayTest::SetUp() {
    boot(config());
}

void GatewayTest::TearDown() {
    shut_down();
}

// Both SetUp and tests that want another gateway come through here. The returned reference, like
// any earlier one from gw(), ends with the next boot or teardown.
sim::Gateway &GatewayTest::boot(const sim::Config &cfg, const std::function<void()> &before_init) {
    // Must come before emplace, which would otherwise destroy the old gateway without the unload
    // and its checks.
    shut_down();
    gateway_.emplace(cfg);
    if (load_module())
        gateway_->load(before_init);
    return *gateway_;
}

// Does nothing without a gateway, as on the first boot from SetUp.
void GatewayTest::shut_down() {
    if (!gateway_)
        return;
    if (gateway_->loaded())
        gateway_->unload();
    // Runs after unload, so that leftover timers count as faults, and before reset, because the
    // driver's counters go with the gateway.
    check_kernel_clean();
    gateway_.reset();
}

// Uses EXPECT throughout, so one failed check does not hide the others.
void GatewayTest::check_kernel_clean() {
    const host_kernel::SkbCounters skb = host_kernel::skb_counters();
    EXPECT_EQ(skb.live, 0u) << "packet buffers still alive";
    EXPECT_EQ(skb.double_frees, 0u) << "packet buffers freed twice";
    EXPECT_EQ(skb.unknown_frees, 0u) << "kfree_skb of pointers that were no buffer";

    const host_kernel::MisuseCounts m = host_kernel::misuse_counts();
    EXPECT_EQ(m.uninit_timer, 0u) << "uninitialised timers used:" << misuse_text();
    EXPECT_EQ(m.timer, 0u) << "timer misuse:" << misuse_text();
    EXPECT_EQ(m.lock, 0u) << "spinlock misuse:" << misuse_text();
    EXPECT_EQ(m.skb, 0u) << "packet-buffer misuse:" << misuse_text();
    EXPECT_EQ(m.sleep, 0u) << "calls that may sleep where the kernel must not:" << misuse_text();

    // While the module is loaded, armed timers are normal, so a call in mid-test skips this check.
    if (gateway_ && !gateway_->loaded()) {
        const auto pending = host_kernel::pending_timers();
        EXPECT_TRUE(pending.empty())
            << "timers pending with the module unloaded:" << pending_text(pending);
    }
    if (gateway_) {
        const sim::DriverCounters d = gateway_->driver();
        EXPECT_EQ(d.consumed_not_freed, 0u) << "frames consumed by the hook but not freed";
        EXPECT_EQ(d.freed_but_passed, 0u) << "frames the hook freed but passed on";
        EXPECT_EQ(d.modified_passed, 0u) << "frames the hook changed but passed on";
    }
}
