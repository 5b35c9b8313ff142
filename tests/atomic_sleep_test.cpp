// The host kernel knows where sleeping is not allowed, as a kernel with
// atomic-sleep debugging: in a timer handler, in the receive hook and with a
// spinlock held, each call that may sleep or wait is counted as a misuse;
// in process context without a lock it is not.
#include "host_kernel/host_kernel.hpp"

#include "named_row.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using ldtest::PrintTo;

// The order matters: row_name casts these values to an index into its list of place names, so a
// new place needs a name at the same position there.
enum class Where { Process, ProcessWithLock, ReceiveHook, TimerHandler };

struct SleepRow {
    const char *name;
    std::function<void()> call;
    // True when the call counts as a misuse in atomic context; with the allocators this depends on
    // the flags passed, not on the function.
    bool may_sleep;
};

timer_list g_other;
timer_list g_runner;
spinlock_t g_lock;
// A timer handler receives only a u32, so the call to run is parked here for run_call to pick up.
std::function<void()> g_call;

void run_call(u32) {
    g_call();
}

// Runs `call` in the place `where` names.
void call_in(Where where, const std::function<void()> &call) {
    switch (where) {
    case Where::Process:
        call();
        break;
    case Where::ProcessWithLock: {
        unsigned long flags;
        spin_lock_irqsave(&g_lock, flags);
        call();
        spin_unlock_irqrestore(&g_lock, flags);
        break;
    }
    case Where::ReceiveHook: {
        // The scope object lives until the end of this case block, so the call runs while the hook
        // context is in force.
        host_kernel::ReceiveHookScope hook;
        call();
        break;
    }
    case Where::TimerHandler:
        g_call = call;
        g_runner = {};
        init_timer_key(&g_runner, 0, "runner", nullptr);
        timer_set_function(&g_runner, run_call, 0);
        // Due one tick from now, so the advance by one tick below runs the call inside the handler
        // before call_in returns and the counts are read.
        mod_timer(&g_runner, jiffies + 1);
        host_kernel::advance(1);
        break;
    }
}

std::vector<SleepRow> rows() {
    auto alloc = [](gfp_t priority) {
        // The priority is captured by value because the returned closure outlives this call. The
        // buffer is freed at once, which keeps the live count at zero.
        return [priority] { kfree_skb(__alloc_skb(130, priority, 0, -1)); };
    };
    auto copy = [](gfp_t priority) {
        return [priority] {
            // The source buffer is always allocated atomically, so only the copy's own priority
            // can add a misuse.
            struct sk_buff *skb = __alloc_skb(64, GFP_ATOMIC, 0, -1);
            kfree_skb(skb_copy(skb, priority));
            kfree_skb(skb);
        };
    };
    constexpr gfp_t kSleeping = 0xD0; // the kernel's GFP_KERNEL of that time
    return {
        {"alloc_atomic", alloc(GFP_ATOMIC), false},
        {"alloc_sleeping", alloc(kSleeping), true},
        {"alloc_no_flags", alloc(0), true},
        {"copy_atomic", copy(GFP_ATOMIC), false},
        {"copy_sleeping", copy(kSleeping), true},
        {"user_copy",
         [] {
             // Four bytes: the three letters and the terminator.
             char to[4];
             copy_from_user(to, "abc", sizeof to);
         },
         true},
        {"del_timer_sync_of_an_idle_timer", [] { del_timer_sync(&g_other); }, true},
        {"proc_entry_create", [] { create_proc_entry("sleep_test", 0644, nullptr); }, true},
        {"printk", [] { printk("atomic is fine\n"); }, false},
    };
}

class AtomicSleepTest : public ::testing::TestWithParam<std::tuple<SleepRow, Where>> {
  protected:
    void SetUp() override {
        host_kernel::reset();
        g_other = {};
        init_timer_key(&g_other, 0, "other", nullptr);
        spin_lock_init(&g_lock);
    }
    void TearDown() override { host_kernel::reset(); }
};

TEST_P(AtomicSleepTest, ReportedWhereSleepingIsNotAllowed) {
    const auto &[row, where] = GetParam();
    call_in(where, row.call);
    const bool atomic = where != Where::Process;
    // Exactly one report is expected, not at least one: alloc_sleeping gives 0 in Process and 1 in
    // TimerHandler, while printk gives 0 in both.
    EXPECT_EQ(host_kernel::misuse_counts().sleep, row.may_sleep && atomic ? 1u : 0u)
        << ::testing::PrintToString(host_kernel::misuse_log());
    EXPECT_EQ(host_kernel::skb_counters().live, 0u);
}

// Joins row and place, for example "user_copy_in_hook".
std::string row_name(const ::testing::TestParamInfo<std::tuple<SleepRow, Where>> &info) {
    static const char *const places[] = {"process", "locked", "hook", "timer"};
    return std::string(std::get<0>(info.param).name) + "_in_" +
           places[static_cast<int>(std::get<1>(info.param))];
}

// Nine calls in four places make 36 tests.
INSTANTIATE_TEST_SUITE_P(
    Calls, AtomicSleepTest,
    ::testing::Combine(::testing::ValuesIn(rows()),
                       ::testing::Values(Where::Process, Where::ProcessWithLock, Where::ReceiveHook,
                                         Where::TimerHandler)),
    row_name);

} // namespace
