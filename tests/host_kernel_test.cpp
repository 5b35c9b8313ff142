// The host kernel on its own: timers across the jiffies wrap and against a
// running handler, packet buffers with failure injection and tag insertion,
// proc reads and writes the way the kernel serves them, printk, the spinlock
// and simple_strtoul. No module and no gateway involved.
#include "host_kernel/host_kernel.hpp"
#include "host_kernel/snapshot.hpp"

#include "named_row.hpp"
#include "platform.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Table rows print as their name in test listings and failures.
using ldtest::PrintTo;

using host_kernel::SkbOp;
using host_kernel::Tick;

class HostKernelTest : public ::testing::Test {
  protected:
    // Host kernel state is global, so it is reset on both sides of a test. The g_ variables of
    // this file are not part of it: a test that uses them sets or clears them itself.
    void SetUp() override { host_kernel::reset(); }
    void TearDown() override { host_kernel::reset(); }
};

/* ---- timers ------------------------------------------------------------------ */

// What fired: the timer's data word and the jiffies it fired at.
std::vector<std::pair<u32, u32>> g_fired;
// Reads jiffies inside the handler, so the pair holds the tick the timer was served at and not the
// tick the whole advance ends on.
void record_fire(u32 data) {
    g_fired.emplace_back(data, jiffies);
}

// Initialise, set the handler, then arm: the order matters, since every timer call on
// uninitialised storage is counted as misuse and does nothing. Use it on storage that is not
// pending, because initialising a pending timer is a counted breach too.
void arm(timer_list &t, u32 data, u32 expires) {
    init_timer_key(&t, 0, nullptr, nullptr);
    timer_set_function(&t, record_fire, data);
    mod_timer(&t, expires);
}

using TimerTest = HostKernelTest;

TEST_F(TimerTest, ClockStartsFiveMinutesBeforeTheWrap) {
    // 0xFFFF8AD0 is 2^32 - 30000, and 300 s at 100 ticks a second are 30000 ticks, so the advance
    // below lands exactly on 0.
    EXPECT_EQ(jiffies, 0xFFFF8AD0u);
    host_kernel::advance(300 * HZ);
    EXPECT_EQ(jiffies, 0u);
}

TEST_F(TimerTest, FireInExpiryOrderAcrossTheWrapTiesInArmingOrder) {
    g_fired.clear();
    timer_list t[6] = {};
    // Armed out of order; 3 and 4 share an expiry, 4 armed first.
    arm(t[5], 5, 100);
    // Expiries near the wrap are written as plain 32-bit values: 0u - 20 is 20 ticks before
    // jiffies reaches 0, and 0 is the wrap itself. Compared as unsigned numbers they would sort
    // the wrong way round.
    arm(t[2], 2, 0);
    arm(t[4], 4, 5);
    arm(t[1], 1, 0u - 1);
    arm(t[3], 3, 5);
    arm(t[0], 0, 0u - 20);

    // 30000 ticks reach the wrap and 200 more pass the last expiry, 100.
    host_kernel::advance(300 * HZ + 200);

    const std::vector<std::pair<u32, u32>> expected = {{0, 0u - 20}, {1, 0u - 1}, {2, 0},
                                                       {4, 5},       {3, 5},      {5, 100}};
    // Timer 4 comes before timer 3 because both expire at 5 and 4 was armed first; the data word
    // plays no part in the order.
    EXPECT_EQ(g_fired, expected);
    EXPECT_TRUE(host_kernel::pending_timers().empty());
}

// Four expiries that are due by the next tick, seen as signed 32-bit distances from now: 0, -10,
// +1 and -2^31.
TEST_F(TimerTest, ReachedExpiryFiresAtTheNextTick) {
    g_fired.clear();
    const u32 now = jiffies;
    timer_list t[4] = {};
    arm(t[0], 0, now);               // due now
    arm(t[1], 1, now - 10);          // long past
    arm(t[2], 2, now + 1);           // next tick anyway
    arm(t[3], 3, now + 0x80000000u); // 2^31 ahead reads as past on 32 bits

    // An advance of no ticks serves no timer, not even one whose expiry is the present tick.
    host_kernel::advance(0);
    EXPECT_TRUE(g_fired.empty());
    // All four fire in this one tick, sorted by signed distance: -2^31 (3), -10 (1), 0 (0), +1
    // (2). Each sees jiffies as now + 1, whatever its own expiry was.
    host_kernel::advance(1);
    const std::vector<std::pair<u32, u32>> expected = {
        {3, now + 1}, {1, now + 1}, {0, now + 1}, {2, now + 1}};
    EXPECT_EQ(g_fired, expected);
}

TEST_F(TimerTest, FurthestFutureExpiryStaysPending) {
    g_fired.clear();
    timer_list t = {};
    // 0x7FFFFFFF is the largest distance that still reads as the future in signed 32-bit
    // arithmetic; one more and the timer would count as past, as in the test above.
    arm(t, 7, jiffies + 0x7FFFFFFFu);
    host_kernel::advance(1000);
    EXPECT_TRUE(g_fired.empty());
    EXPECT_EQ(timer_pending(&t), 1);
}

TEST_F(TimerTest, ArmAndDeleteAnswerAsTheKernel) {
    timer_list t = {};
    init_timer_key(&t, 0, nullptr, nullptr);
    timer_set_function(&t, record_fire, 0);
    // add_timer takes its expiry from the timer, so it has to be stored beforehand; mod_timer
    // brings its own.
    timer_set_expires(&t, jiffies + 10);

    struct Step {
        const char *op;
        std::function<int()> call;
        int result;
        int pending_after;
    };
    // The rows run in order on one timer, each starting from the state the row before it left. The
    // result says whether the timer was pending when the call came: 1 for pending, 0 for idle.
    // add_timer has no result, so its row supplies the 0.
    const Step steps[] = {
        {"add_timer", [&] { return add_timer(&t), 0; }, 0, 1},
        {"mod_timer pending", [&] { return mod_timer(&t, jiffies + 20); }, 1, 1},
        {"del_timer pending", [&] { return del_timer(&t); }, 1, 0},
        {"del_timer idle", [&] { return del_timer(&t); }, 0, 0},
        {"mod_timer idle", [&] { return mod_timer(&t, jiffies + 5); }, 0, 1},
        {"del_timer_sync pending", [&] { return del_timer_sync(&t); }, 1, 0},
        {"del_timer_sync idle", [&] { return del_timer_sync(&t); }, 0, 0},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(s.call(), s.result) << s.op;
        EXPECT_EQ(timer_pending(&t), s.pending_after) << s.op;
    }
    // The clock does not move in this test, so jiffies + 5 is still the value given to the last
    // mod_timer. Deleting a timer does not clear its expiry.
    EXPECT_EQ(timer_expires(&t), jiffies + 5) << "the expiry of the last arming stays";
    EXPECT_EQ(host_kernel::misuse_counts(), host_kernel::MisuseCounts{});
}

// A handler that re-arms itself, as the probe cycle does.
timer_list g_periodic;
int g_periodic_runs;
// Sum of what timer_pending answered within the handler; it stays 0 if the timer was idle on every
// run.
int g_pending_inside;
// The data word serves as the period. The pending check comes before the re-arm, which would make
// it 1.
void periodic(u32 period) {
    ++g_periodic_runs;
    g_pending_inside += timer_pending(&g_periodic);
    mod_timer(&g_periodic, jiffies + period);
}

TEST_F(TimerTest, SelfRearmingHandlerRunsADayInOneCall) {
    g_periodic = {};
    g_periodic_runs = 0;
    g_pending_inside = 0;
    init_timer_key(&g_periodic, 0, nullptr, nullptr);
    timer_set_function(&g_periodic, periodic, 5 * HZ);
    mod_timer(&g_periodic, jiffies + 5 * HZ);

    const u32 start = jiffies;
    // 8,640,000 ticks in one call, with the jiffies wrap 30000 ticks in. The handler re-arms every
    // 500 ticks, so each expiry is added while the advance is under way and has to be found by it.
    host_kernel::advance(86400 * HZ);

    EXPECT_EQ(g_periodic_runs, 86400 / 5);
    EXPECT_EQ(g_pending_inside, 0) << "a running timer is not pending";
    // The last of the 17280 runs falls on the final tick of the day and arms the timer once more,
    // for period 17281 counted from the start.
    EXPECT_EQ(timer_expires(&g_periodic), start + (86400 / 5 + 1) * 5 * HZ);
    EXPECT_TRUE(del_timer_sync(&g_periodic));
}

TEST_F(TimerTest, StepJumpsStraightToTheNextExpiry) {
    g_fired.clear();
    timer_list t = {};
    arm(t, 1, jiffies + 86400 * HZ);

    // The largest Tick as the argument leaves the next expiry as what decides how far the step
    // goes. The result says whether there was something to run.
    ASSERT_TRUE(host_kernel::step(~Tick{0}));
    // now_ticks counts from 0 at the reset, unlike jiffies, so it equals the distance travelled.
    EXPECT_EQ(host_kernel::now_ticks(), Tick{86400 * HZ});
    EXPECT_EQ(g_fired.size(), 1u);
    EXPECT_FALSE(host_kernel::step(~Tick{0})) << "nothing left to run";
}

// A handler that holds until the test lets it go, then re-arms itself.
timer_list g_held;
// Both start at 0. The handler posts g_entered and then blocks on g_release, which lets the test
// act while the handler is known to be in progress.
std::binary_semaphore g_entered{0}, g_release{0};
std::atomic<int> g_held_runs{0};
void held(u32) {
    g_entered.release();
    g_release.acquire();
    // Re-armed after the release, when the deleter is expected to be waiting already: this is the
    // arming that del_timer_sync has to take back.
    mod_timer(&g_held, jiffies + 10);
    ++g_held_runs;
}

TEST_F(TimerTest, DelTimerSyncWaitsForTheHandlerAndTakesBackItsRearm) {
    g_held = {};
    g_held_runs = 0;
    init_timer_key(&g_held, 0, nullptr, nullptr);
    timer_set_function(&g_held, held, 0);
    mod_timer(&g_held, jiffies + 1);

    // The handler runs on this thread, within advance, so that the test's own thread stays free to
    // start the deletion.
    std::thread runner([] { host_kernel::advance(1); });
    g_entered.acquire(); // the handler is running now

    std::atomic<bool> returned{false};
    int result = -1;
    std::thread deleter([&] {
        // The result is stored before the flag is set, and is read after the join.
        result = del_timer_sync(&g_held);
        returned = true;
    });
    // Gives the deleter time to get into its wait. The handler cannot finish during the sleep,
    // since it is held until the release below, so a correct del_timer_sync cannot fail this check
    // however the threads are scheduled.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned) << "del_timer_sync returned while the handler ran";

    // The release has to come before the joins: the deleter waits for the handler and the handler
    // waits for this.
    g_release.release();
    deleter.join();
    runner.join();

    EXPECT_EQ(g_held_runs, 1);
    EXPECT_EQ(result, 1) << "the re-arm made while waiting counts as pending";
    EXPECT_EQ(timer_pending(&g_held), 0);
    // 100 ticks go well past the re-arm at 10, so a timer that had been left armed would run a
    // second time here.
    host_kernel::advance(100);
    EXPECT_EQ(g_held_runs, 1) << "the re-arm was taken back";
}

timer_list g_self_deleting;
int g_self_delete_result;
void deletes_itself(u32) {
    // Arms first, so that the deletion has something to remove and answers 1. Waiting for the
    // handler from within the handler would not end, so the call returns and is counted as one
    // timer misuse.
    mod_timer(&g_self_deleting, jiffies + 10);
    g_self_delete_result = del_timer_sync(&g_self_deleting);
}

TEST_F(TimerTest, DelTimerSyncFromItsOwnHandlerIsReportedNotHung) {
    g_self_deleting = {};
    init_timer_key(&g_self_deleting, 0, nullptr, nullptr);
    timer_set_function(&g_self_deleting, deletes_itself, 0);
    mod_timer(&g_self_deleting, jiffies + 1);
    host_kernel::advance(1);
    EXPECT_EQ(g_self_delete_result, 1);
    EXPECT_EQ(timer_pending(&g_self_deleting), 0);
    EXPECT_EQ(host_kernel::misuse_counts().timer, 1u);
}

struct UninitRow {
    const char *name;
    std::function<void(timer_list *)> op;
};
class UninitTimerTest : public HostKernelTest, public ::testing::WithParamInterface<UninitRow> {};

TEST_P(UninitTimerTest, IsCountedAndLeavesTheStorageAlone) {
    // All-zero storage stands for a timer that init_timer_key has not touched.
    timer_list t = {};
    GetParam().op(&t);
    // Exactly one count per call, so an operation that goes through another timer call inside must
    // not report twice.
    EXPECT_EQ(host_kernel::misuse_counts().uninit_timer, 1u);
    EXPECT_TRUE(host_kernel::pending_timers().empty());
    EXPECT_TRUE(std::all_of(std::begin(t.opaque), std::end(t.opaque), [](u64 w) { return w == 0; }))
        << "an uninitialised timer must not be written";
}
INSTANTIATE_TEST_SUITE_P(
    Ops, UninitTimerTest,
    ::testing::Values(UninitRow{"add_timer", [](timer_list *t) { add_timer(t); }},
                      UninitRow{"mod_timer", [](timer_list *t) { mod_timer(t, jiffies + 5); }},
                      UninitRow{"del_timer", [](timer_list *t) { del_timer(t); }},
                      UninitRow{"del_timer_sync", [](timer_list *t) { del_timer_sync(t); }},
                      UninitRow{"timer_pending", [](timer_list *t) { timer_pending(t); }},
                      UninitRow{"set_function",
                                [](timer_list *t) { timer_set_function(t, record_fire, 1); }},
                      UninitRow{"set_expires", [](timer_list *t) { timer_set_expires(t, 5); }},
                      UninitRow{"expires", [](timer_list *t) { timer_expires(t); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TimerTest, ContractBreachesOnAPendingTimerAreCounted) {
    timer_list t = {};
    arm(t, 1, jiffies + 10);
    // The second arming is refused and counted; the timer stays on its first expiry.
    add_timer(&t); // already pending
    EXPECT_EQ(host_kernel::pending_timers().size(), 1u) << "still armed once";
    // Drops the pending arming along with the old contents. Together with the add_timer above this
    // makes the two breaches counted below. The storage was initialised both times, so
    // uninit_timer stays 0.
    init_timer_key(&t, 0, nullptr, nullptr); // re-init while pending
    EXPECT_EQ(timer_pending(&t), 0);
    EXPECT_TRUE(host_kernel::pending_timers().empty());
    EXPECT_EQ(host_kernel::misuse_counts().timer, 2u);
    EXPECT_EQ(host_kernel::misuse_counts().uninit_timer, 0u);
}

TEST_F(TimerTest, ResetForgetsTimersStillMarkedInTheirStorage) {
    g_fired.clear();
    timer_list t = {};
    arm(t, 1, jiffies + 10);
    // t itself is not touched between its arming and this call, so its storage may still look
    // armed. The calls below must treat it as forgotten all the same.
    host_kernel::reset();
    EXPECT_EQ(timer_pending(&t), 0);
    host_kernel::advance(100);
    EXPECT_TRUE(g_fired.empty());
    EXPECT_EQ(jiffies, host_kernel::INITIAL_JIFFIES + 100);
}

// An embedding's events interleaved with timers at the same ticks.
class ScriptedEvents : public host_kernel::EventSource {
  public:
    // The ticks must be in ascending order, because next_ moves through them in one direction. The
    // log is held by reference and has to outlive this object.
    explicit ScriptedEvents(std::vector<Tick> at, std::vector<std::string> &log)
        : at_(std::move(at)), log_(log) {}
    // Tells the next tick without consuming it; run_events does that.
    std::optional<Tick> next_event() override {
        if (next_ >= at_.size())
            return std::nullopt;
        return at_[next_];
    }
    // Takes everything due up to now and moves next_ past it. Without that move next_event would
    // go on naming a tick that has been served.
    void run_events(Tick now) override {
        while (next_ < at_.size() && at_[next_] <= now)
            log_.push_back("event@" + std::to_string(at_[next_++]));
    }
    void after_timer_handler() override { log_.push_back("after"); }

  private:
    std::vector<Tick> at_;
    // Index of the first event not yet run; those before it are done.
    std::size_t next_ = 0;
    std::vector<std::string> &log_;
};

std::vector<std::string> g_log;
void log_timer(u32 data) {
    g_log.push_back("timer" + std::to_string(data) + "@" +
                    std::to_string(host_kernel::now_ticks()));
}

TEST_F(TimerTest, EventSourceRunsAfterTheTimersOfItsTick) {
    g_log.clear();
    ScriptedEvents events({5, 10, 15}, g_log);
    host_kernel::set_event_source(&events);
    timer_list a = {}, b = {};
    init_timer_key(&a, 0, nullptr, nullptr);
    init_timer_key(&b, 0, nullptr, nullptr);
    timer_set_function(&a, log_timer, 1);
    timer_set_function(&b, log_timer, 2);
    // The later timer is armed first, so the order in the log comes from the expiries and not from
    // the arming.
    mod_timer(&b, host_kernel::jiffies_at(10));
    mod_timer(&a, host_kernel::jiffies_at(5));

    // Stops at 12, between the events at 10 and 15, so the last event must not run.
    host_kernel::advance(12);
    // The source is a local object, so it is taken out before it goes out of scope.
    host_kernel::set_event_source(nullptr);

    // At each shared tick the handler runs first, then the callback that follows a handler, then
    // the source's own events.
    const std::vector<std::string> expected = {"timer1@5",  "after", "event@5",
                                               "timer2@10", "after", "event@10"};
    EXPECT_EQ(g_log, expected);
    EXPECT_EQ(host_kernel::now_ticks(), 12u);
}

/* ---- contexts ------------------------------------------------------------- */

// What a handler saw of its own context, and of the lock it took.
struct Seen {
    std::string text;
    std::uint64_t serial;
    bool atomic;
    unsigned locks_in_handler;
};
std::vector<Seen> g_seen;
spinlock_t g_handler_lock = {};
// The lock count is read while the lock is held, but in_atomic is asked after the unlock. A true
// answer there comes from the timer context alone and not from the spinlock.
void note_context(u32) {
    const host_kernel::Context c = host_kernel::current_context();
    unsigned long flags;
    spin_lock_irqsave(&g_handler_lock, flags);
    const unsigned locks = host_kernel::spinlocks_held();
    spin_unlock_irqrestore(&g_handler_lock, flags);
    g_seen.push_back({host_kernel::context_text(c), c.serial, host_kernel::in_atomic(), locks});
}

using ContextTest = HostKernelTest;

TEST_F(ContextTest, HandlersRunInTimerContextUnderTheirNameEachRunItsOwnSerial) {
    g_seen.clear();
    timer_list probe = {}, unnamed = {};
    init_timer_key(&probe, 0, "probe_timer", nullptr);
    init_timer_key(&unnamed, 0, nullptr, nullptr);
    timer_set_function(&probe, note_context, 0);
    timer_set_function(&unnamed, note_context, 0);
    mod_timer(&probe, jiffies + 2);
    mod_timer(&unnamed, jiffies + 2); // same tick: told apart by name and serial
    host_kernel::advance(3);
    mod_timer(&probe, jiffies + 1); // the same timer again: a new serial
    host_kernel::advance(1);

    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].text, "timer probe_timer");
    EXPECT_EQ(g_seen[1].text, "timer (unnamed)");
    EXPECT_EQ(g_seen[2].text, "timer probe_timer");
    // Serials follow the order of the runs: two handlers in the same tick get different ones, and
    // the second run of probe gets a larger one than either.
    EXPECT_LT(g_seen[0].serial, g_seen[1].serial);
    EXPECT_LT(g_seen[1].serial, g_seen[2].serial);
    for (const Seen &s : g_seen) {
        EXPECT_TRUE(s.atomic) << s.text;
        EXPECT_EQ(s.locks_in_handler, 1u) << s.text;
    }
    EXPECT_STREQ(host_kernel::timer_name(&probe), "probe_timer");
    // The text "(unnamed)" is made for display; the stored name remains null.
    EXPECT_EQ(host_kernel::timer_name(&unnamed), nullptr);

    // Back in the test's own code the context is the process one again, with serial 0, which no
    // handler run has.
    const host_kernel::Context after = host_kernel::current_context();
    EXPECT_EQ(after.kind, host_kernel::ContextKind::Process);
    EXPECT_EQ(after.serial, 0u);
    EXPECT_FALSE(host_kernel::in_atomic());
}

TEST_F(ContextTest, PendingTimersCarryTheirNames) {
    timer_list a = {}, b = {};
    init_timer_key(&a, 0, "recovery", nullptr);
    init_timer_key(&b, 0, nullptr, nullptr);
    timer_set_function(&a, note_context, 0);
    timer_set_function(&b, note_context, 0);
    mod_timer(&a, jiffies + 5);
    mod_timer(&b, jiffies + 9);
    const auto pending = host_kernel::pending_timers();
    // Ends the test on a wrong count, since the next lines index the list.
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_STREQ(pending[0].name, "recovery");
    EXPECT_EQ(pending[1].name, nullptr);
    del_timer(&a);
    del_timer(&b);
}

// Two locks held by the test thread count as 2 there and as 0 on another thread. Holding one makes
// the caller atomic without changing its context kind, which remains Process.
TEST_F(ContextTest, SpinlocksAreCountedPerThreadAndMakeProcessContextAtomic) {
    static spinlock_t outer = {}, inner = {};
    unsigned long f1, f2;
    spin_lock_irqsave(&outer, f1);
    spin_lock_irqsave(&inner, f2);
    EXPECT_EQ(host_kernel::spinlocks_held(), 2u);
    EXPECT_TRUE(host_kernel::in_atomic());
    EXPECT_EQ(host_kernel::current_context().kind, host_kernel::ContextKind::Process);
    // Starts at 99 so that the 0 expected below can only come from the thread.
    unsigned other_thread = 99;
    std::thread([&] { other_thread = host_kernel::spinlocks_held(); }).join();
    EXPECT_EQ(other_thread, 0u);
    spin_unlock_irqrestore(&inner, f2);
    spin_unlock_irqrestore(&outer, f1);
    EXPECT_EQ(host_kernel::spinlocks_held(), 0u);
    spin_unlock_irqrestore(&outer, f1); // not held: counted as misuse, count stays at 0
    EXPECT_EQ(host_kernel::spinlocks_held(), 0u);
    EXPECT_EQ(host_kernel::misuse_counts().lock, 1u);
}

// Every entry and exit the observer heard, with the event source's call.
std::vector<std::string> g_changes;
class AfterHandler : public host_kernel::EventSource {
  public:
    // Has no events of its own; it is installed for the callback that follows each handler.
    std::optional<Tick> next_event() override { return std::nullopt; }
    void run_events(Tick) override {}
    void after_timer_handler() override { g_changes.push_back("after handler"); }
};
void hook_inside_timer(u32) {
    g_changes.push_back("in " + host_kernel::context_text(host_kernel::current_context()));
    {
        // A driver in the handler's thread calling the receive hook.
        host_kernel::ReceiveHookScope hook;
        g_changes.push_back("in " + host_kernel::context_text(host_kernel::current_context()));
    }
    g_changes.push_back("in " + host_kernel::context_text(host_kernel::current_context()));
}

TEST_F(ContextTest, ObserverHearsEntriesAndExitsInOrderAndScopesNest) {
    g_changes.clear();
    AfterHandler source;
    host_kernel::set_event_source(&source);
    // The observer hears each change with the context it concerns. The serial in the text ties an
    // exit to its entry.
    host_kernel::set_context_observer(
        [](host_kernel::ContextChange change, const host_kernel::Context &c) {
            g_changes.push_back(
                std::string(change == host_kernel::ContextChange::Enter ? "enter " : "exit ") +
                host_kernel::context_text(c) + " #" + std::to_string(c.serial));
        });
    timer_list t = {};
    init_timer_key(&t, 0, "cycle", nullptr);
    timer_set_function(&t, hook_inside_timer, 0);
    mod_timer(&t, jiffies + 1);
    host_kernel::advance(1);
    {
        host_kernel::ReceiveHookScope from_process;
        // The timer run took serial 1 and the hook nested in it 2, so a hook entered from process
        // context is the third.
        EXPECT_EQ(from_process.context().serial, 3u);
    }
    // Observer and source are removed before the reset and the last scope below, so these add
    // nothing to g_changes, and source is a local object.
    host_kernel::set_context_observer({});
    host_kernel::set_event_source(nullptr);

    // The nested hook closes before the timer does, and the source is called once the timer
    // context has been left.
    const std::vector<std::string> expected = {
        "enter timer cycle #1",  "in timer cycle",      "enter receive hook #2", "in receive hook",
        "exit receive hook #2",  "in timer cycle",      "exit timer cycle #1",   "after handler",
        "enter receive hook #3", "exit receive hook #3"};
    EXPECT_EQ(g_changes, expected);
    EXPECT_EQ(host_kernel::current_context().kind, host_kernel::ContextKind::Process);

    host_kernel::reset();
    host_kernel::ReceiveHookScope fresh;
    EXPECT_EQ(fresh.context().serial, 1u) << "serials start again after a reset";
}

TEST_F(TimerTest, InstalledClockSourceDrivesJiffiesAndExpiry) {
    g_fired.clear();
    std::atomic<Tick> wall{0};
    // With a clock source installed, jiffies follows it and advance is not used; run_expired fires
    // what has come due by that clock and returns how many ran.
    host_kernel::set_clock_source([&] { return wall.load(); });
    timer_list t = {};
    arm(t, 9, host_kernel::jiffies_at(40));
    // One tick short of the expiry, so nothing may fire yet.
    wall = 39;
    EXPECT_EQ(host_kernel::run_expired(), 0u);
    wall = 40;
    EXPECT_EQ(jiffies, host_kernel::jiffies_at(40));
    EXPECT_EQ(host_kernel::run_expired(), 1u);
    // The source refers to the local variable wall, so it must be gone before the test returns.
    host_kernel::set_clock_source(nullptr);
    EXPECT_EQ(g_fired.size(), 1u);
}

/* ---- packet buffers ----------------------------------------------------------- */

using SkbTest = HostKernelTest;

// 26 bytes: 14 of Ethernet header and 12 of payload. The tests below index into it, so a change of
// layout moves them: byte 20 is 'A', and byte 10 of the payload is 0x04.
const std::vector<u8> kFrame = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, // destination
    0x02, 0x4C, 0x44, 0x00, 0x00, 0x01, // source
    0xFF, 0xFA,                         // EtherType
    's',  'o',  'f',  'r',  'e',  'e',  'A', 'B', 'Y', 'Z', 0x04, 0x00,
};

// The numbers add up to the allocation: 32 bytes reserved in front, 95 put, 3 left at the end, 130
// in all.
TEST_F(SkbTest, FreshAllocationHasItsRoomAndIsNotZeroed) {
    sk_buff *skb = __alloc_skb(130, GFP_ATOMIC, 0, -1);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(host_kernel::skb_headroom(skb), 0u);
    EXPECT_EQ(host_kernel::skb_tailroom(skb), 130u);
    // Room in front is set aside while the buffer is still empty; after skb_put the data would
    // already sit at the start of the area.
    skb_reserve(skb, 32);
    unsigned char *p = skb_put(skb, 95);
    EXPECT_EQ(p, skb_data(skb));
    EXPECT_EQ(skb_len(skb), 95u);
    EXPECT_EQ(host_kernel::skb_headroom(skb), 32u);
    EXPECT_EQ(host_kernel::skb_tailroom(skb), 3u);
    // New bytes hold the poison value, so code that reads what it has not written gets a
    // recognisable pattern instead of zeros.
    EXPECT_TRUE(std::all_of(p, p + 95, [](u8 b) { return b == host_kernel::kPoisonByte; }));
    EXPECT_EQ(skb_platform_flags(skb), 0u);
    kfree_skb(skb);
}

// kFrame as the driver hands a received frame on: headers set, the
// platform's flags and a control-block word.
sk_buff *received_frame(unsigned headroom) {
    sk_buff *skb = host_kernel::make_skb(kFrame, headroom);
    // Marks the present start of the data as the MAC header; the network header is then set 14
    // bytes further on, behind the Ethernet header.
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    // Stored in network byte order, so it matches bytes 12 and 13 of kFrame.
    skb_set_protocol(skb, host_kernel::to_be16(0xFFFA));
    skb_set_platform_flags(skb, 0x04000001);
    host_kernel::set_cb_word(skb, 0x32620020);
    return skb;
}

TEST_F(SkbTest, CopyOwnsItsDataAndKeepsEverythingElse) {
    sk_buff *src = received_frame(8);

    sk_buff *copy = skb_copy(src, GFP_ATOMIC);
    ASSERT_NE(copy, nullptr);
    // Compares everything a snapshot records at once, which covers any part the copy might have
    // dropped.
    EXPECT_EQ(host_kernel::snapshot(copy), host_kernel::snapshot(src));
    EXPECT_EQ(skb_cb_word(copy), 0x32620020u);
    // Writes to the copy's payload. The source still has 0x04 in that place unless the two share
    // their data.
    skb_network_header(copy)[10] = 0x08;
    EXPECT_EQ(skb_network_header(src)[10], 0x04) << "the copy shares no data with its source";
    kfree_skb(copy);
    kfree_skb(src);
}

// Without spare room on either side, a read or write beyond the frame leaves the buffer at once
// instead of landing in slack space.
TEST_F(SkbTest, HostMadeBufferEndsExactlyAtItsFrame) {
    sk_buff *skb = host_kernel::make_skb(kFrame);
    EXPECT_EQ(host_kernel::skb_headroom(skb), 0u);
    EXPECT_EQ(host_kernel::skb_tailroom(skb), 0u);
    EXPECT_EQ(host_kernel::skb_bytes(skb), kFrame);
    // A buffer made by the test has no MAC mark until one is set, which is why received_frame sets
    // it.
    EXPECT_EQ(host_kernel::skb_mac_offset(skb), std::nullopt);
    kfree_skb(skb);
}

TEST_F(SkbTest, DoubleAndUnknownFreesAreCountedNotFatal) {
    sk_buff *a = __alloc_skb(10, GFP_ATOMIC, 0, -1);
    sk_buff *b = host_kernel::make_skb(kFrame);
    int not_a_buffer = 0;
    kfree_skb(a);
    kfree_skb(a);
    // An address that was not handed out as a buffer goes to a counter of its own, apart from a
    // second free.
    kfree_skb(reinterpret_cast<sk_buff *>(&not_a_buffer));
    kfree_skb(nullptr); // allowed, as in the kernel

    host_kernel::SkbCounters c = host_kernel::skb_counters();
    // a and b were created and a was freed once. The second free, the foreign pointer and the null
    // one leave both numbers alone.
    EXPECT_EQ(c.created, 2u);
    EXPECT_EQ(c.freed, 1u);
    EXPECT_EQ(c.live, 1u);
    EXPECT_EQ(c.double_frees, 1u);
    EXPECT_EQ(c.unknown_frees, 1u);
    EXPECT_FALSE(host_kernel::skb_is_live(a));
    EXPECT_TRUE(host_kernel::skb_is_live(b));
    const host_kernel::SkbFrees frees = host_kernel::skb_frees();
    EXPECT_EQ(frees.freed, 1u);
    EXPECT_EQ(frees.double_frees, 1u);
    EXPECT_EQ(frees.unknown_frees, 1u);
    kfree_skb(b);
    c = host_kernel::skb_counters();
    EXPECT_EQ(c.live, 0u);
    // The highest number live at one time: a and b together, before the first free.
    EXPECT_EQ(c.peak_live, 2u);
    EXPECT_EQ(host_kernel::skb_frees().freed, 2u);
}

// Frees of a pointer that is no live buffer, with other buffers around: a
// buffer freed again is a double free however many buffers came and went
// in between (within the 4096 freed buffers remembered) or are live at the
// time; a pointer into a buffer's header is not a buffer. The live buffer
// is left alone either way.
struct BadFreeRow {
    const char *name;
    // The pointer to free a second time, given the live buffer; buffers it
    // keeps live go into `kept`.
    std::function<sk_buff *(sk_buff *live, std::vector<sk_buff *> &kept)> bad;
    bool double_free; // else not a buffer
};
class BadFreeTest : public HostKernelTest, public ::testing::WithParamInterface<BadFreeRow> {};
// The same with data areas from the pool: its slots change nothing the
// registry tells apart.
class PooledBadFreeTest : public BadFreeTest {
  protected:
    void SetUp() override {
        // The reset comes first and the pool is switched on afterwards; TearDown likewise resets,
        // which drops any buffer still live, before it returns to heap areas.
        BadFreeTest::SetUp();
        host_kernel::pool_data_areas(64);
    }
    void TearDown() override {
        BadFreeTest::TearDown();
        host_kernel::heap_data_areas();
    }
};

// The result points at a buffer that is already freed: use it for comparison or for a second free,
// not to read from.
sk_buff *freed_buffer() {
    sk_buff *skb = __alloc_skb(10, GFP_ATOMIC, 0, -1);
    kfree_skb(skb);
    return skb;
}

// Keeps 2000 buffers live but the one at `index`, which is freed.
sk_buff *freed_among_live(std::vector<sk_buff *> &kept, std::size_t index) {
    for (int i = 0; i < 2000; ++i)
        kept.push_back(__alloc_skb(10, GFP_ATOMIC, 0, -1));
    // The pointer is taken out of the list before it is freed, because check_bad_free expects each
    // entry of kept to be live and frees it at the end.
    sk_buff *skb = kept[index];
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(index));
    kfree_skb(skb);
    return skb;
}

void check_bad_free(const BadFreeRow &row) {
    sk_buff *live = host_kernel::make_skb(kFrame);
    std::vector<sk_buff *> kept;
    sk_buff *bad = row.bad(live, kept);
    // Counted after the row's setup, which makes many proper frees of its own (4001 in one row).
    // The checks use the differences, so they see nothing but the one bad free.
    const host_kernel::SkbCounters before = host_kernel::skb_counters();
    kfree_skb(bad);
    const host_kernel::SkbCounters after = host_kernel::skb_counters();
    // Exactly one of the two counters moves, by one, depending on the row; the count of proper
    // frees must not move.
    EXPECT_EQ(after.double_frees - before.double_frees, row.double_free ? 1u : 0u);
    EXPECT_EQ(after.unknown_frees - before.unknown_frees, row.double_free ? 0u : 1u);
    EXPECT_EQ(after.freed, before.freed);
    // Ends the test if the live buffer was lost, since reading the bytes of a dead one aborts.
    ASSERT_TRUE(host_kernel::skb_is_live(live));
    EXPECT_EQ(host_kernel::skb_bytes(live), kFrame);
    // A bad free that hit a neighbour would leave one of these dead.
    for (sk_buff *skb : kept)
        EXPECT_TRUE(host_kernel::skb_is_live(skb));
    kfree_skb(live);
    for (sk_buff *skb : kept)
        kfree_skb(skb);
    EXPECT_EQ(host_kernel::skb_live_count(), 0u);
}
TEST_P(BadFreeTest, CountedAndNothingLiveIsTouched) {
    check_bad_free(GetParam());
}
TEST_P(PooledBadFreeTest, CountedAndNothingLiveIsTouched) {
    check_bad_free(GetParam());
}
const BadFreeRow kBadFrees[] = {
    BadFreeRow{"freed_twice_at_once", [](sk_buff *, auto &) { return freed_buffer(); }, true},
    BadFreeRow{"freed_twice_after_4000_buffers_came_and_went",
               [](sk_buff *, auto &) {
                   // 4000 further buffers stay under the 4096 remembered ones, so the first is
                   // still known as freed. Its address must not be handed out again meanwhile, or
                   // the free at the end would hit a different, valid buffer.
                   sk_buff *skb = freed_buffer();
                   for (int i = 0; i < 4000; ++i)
                       if (freed_buffer() == skb)
                           ADD_FAILURE() << "its address came back after " << i << " other buffers";
                   return skb;
               },
               true},
    BadFreeRow{"freed_twice_with_2000_buffers_live",
               [](sk_buff *, std::vector<sk_buff *> &kept) {
                   for (int i = 0; i < 2000; ++i)
                       kept.push_back(__alloc_skb(10, GFP_ATOMIC, 0, -1));
                   // The last one allocated, hence the newest.
                   sk_buff *skb = kept.back();
                   kept.pop_back();
                   kfree_skb(skb);
                   return skb;
               },
               true},
    // The 2000 live headers span several slabs: one freed from the first
    // and one from the middle are found as well as one from the newest.
    BadFreeRow{"freed_twice_from_the_first_slab_with_2000_buffers_live",
               [](sk_buff *, std::vector<sk_buff *> &kept) { return freed_among_live(kept, 0); },
               true},
    BadFreeRow{"freed_twice_from_a_middle_slab_with_2000_buffers_live",
               [](sk_buff *, std::vector<sk_buff *> &kept) { return freed_among_live(kept, 1000); },
               true},
    BadFreeRow{"inside_a_live_buffers_header",
               [](sk_buff *live, auto &) {
                   // Lies within a live buffer's header but not at its start, so it matches no
                   // buffer and must count as unknown, not as a free of that buffer.
                   return reinterpret_cast<sk_buff *>(reinterpret_cast<char *>(live) + 8);
               },
               false},
    BadFreeRow{"a_live_buffers_data",
               [](sk_buff *live, auto &) { return reinterpret_cast<sk_buff *>(skb_data(live)); },
               false}};
INSTANTIATE_TEST_SUITE_P(Frees, BadFreeTest, ::testing::ValuesIn(kBadFrees),
                         [](const auto &info) { return std::string(info.param.name); });
// The same table again for the fixture with pooled data areas, so each row has to give the same
// counts under both.
INSTANTIATE_TEST_SUITE_P(Frees, PooledBadFreeTest, ::testing::ValuesIn(kBadFrees),
                         [](const auto &info) { return std::string(info.param.name); });

// One call of an injectable operation on fresh inputs; true if it succeeded.
// Leaves no buffer behind either way.
bool attempt(SkbOp op) {
    switch (op) {
    case SkbOp::Alloc: {
        sk_buff *skb = __alloc_skb(64, GFP_ATOMIC, 0, -1);
        kfree_skb(skb);
        return skb != nullptr;
    }
    case SkbOp::Copy: {
        // A failed copy leaves the source with the caller, so it is freed in either case.
        sk_buff *src = host_kernel::make_skb(kFrame);
        sk_buff *copy = skb_copy(src, GFP_ATOMIC);
        kfree_skb(copy);
        kfree_skb(src);
        return copy != nullptr;
    }
    case SkbOp::VlanTag: {
        // The insertion takes the buffer over and frees it when it fails, so the result is all
        // there is to free. Four bytes of headroom are just what the tag needs.
        sk_buff *tagged = __vlan_put_tag(host_kernel::make_skb(kFrame, 4), 7);
        kfree_skb(tagged);
        return tagged != nullptr;
    }
    }
    // Reached for a value outside the enumeration; the three cases return by themselves.
    return false;
}

struct InjectRow {
    const char *name;
    SkbOp op;
    // Operations that have to go on working while op fails.
    std::vector<SkbOp> others;
};
class SkbInjectionTest : public HostKernelTest, public ::testing::WithParamInterface<InjectRow> {};

TEST_P(SkbInjectionTest, NthCallFromNowFailsOnce) {
    const SkbOp op = GetParam().op;
    EXPECT_TRUE(attempt(op)); // calls before arming do not count
    // Counted from here: calls 1 and 2 pass, call 3 fails, and the injection is then used up, so 4
    // and 5 pass again.
    host_kernel::fail_nth(op, 3);
    std::vector<bool> results;
    for (int i = 0; i < 5; ++i)
        results.push_back(attempt(op));
    EXPECT_EQ(results, (std::vector<bool>{true, true, false, true, true}));
    EXPECT_EQ(host_kernel::skb_live_count(), 0u) << "a failure leaves no buffer";
}

TEST_P(SkbInjectionTest, FailAllHitsOnlyThatOperationUntilCleared) {
    const SkbOp op = GetParam().op;
    // The copy and tag attempts build their frame with make_skb and still have to succeed while
    // Alloc fails, so buffers made by the test are not subject to that injection.
    host_kernel::fail_all(op, true);
    EXPECT_FALSE(attempt(op));
    EXPECT_FALSE(attempt(op));
    for (SkbOp other : GetParam().others)
        EXPECT_TRUE(attempt(other));
    host_kernel::fail_all(op, false);
    EXPECT_TRUE(attempt(op));
    EXPECT_EQ(host_kernel::skb_live_count(), 0u);
    // A failed tag insertion has already freed its buffer; a second free of it would show here.
    EXPECT_EQ(host_kernel::skb_counters().double_frees, 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Ops, SkbInjectionTest,
    ::testing::Values(InjectRow{"alloc", SkbOp::Alloc, {SkbOp::Copy, SkbOp::VlanTag}},
                      InjectRow{"copy", SkbOp::Copy, {SkbOp::Alloc, SkbOp::VlanTag}},
                      InjectRow{"vlan_tag", SkbOp::VlanTag, {SkbOp::Alloc, SkbOp::Copy}}),
    [](const auto &info) { return std::string(info.param.name); });

// One tag insertion: the room in front, the tag, the two bytes it has to appear as, and whether
// the same buffer comes back. 200 gives 0x00 0xC8, and 0x12345 is cut to 0x2345, giving 0x23 0x45.
struct VlanRow {
    const char *name;
    unsigned headroom;
    u32 tag;
    u8 tci_hi, tci_lo;
    bool same_buffer;
    // In place the tag uses up 4 bytes: 32 leaves 28 and 4 leaves 0. With fewer than 4 a new
    // buffer is made with 32 bytes more, so 0 ends at 0 + 32 - 4 = 28 and 3 at 3 + 32 - 4 = 31.
    unsigned headroom_after;
};
class VlanTagTest : public HostKernelTest, public ::testing::WithParamInterface<VlanRow> {};

TEST_P(VlanTagTest, InsertsAfterTheSourceMacAndKeepsThePayloadMark) {
    const VlanRow &row = GetParam();
    sk_buff *skb = host_kernel::make_skb(kFrame, row.headroom);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb_set_protocol(skb, host_kernel::to_be16(0xFFFA));
    skb_set_platform_flags(skb, 0x04000000);
    host_kernel::set_cb_word(skb, 0x32620010);

    // From here on the frame is out. skb may already be freed, so it is compared and asked about
    // but not read.
    sk_buff *out = __vlan_put_tag(skb, row.tag);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out == skb, row.same_buffer);
    if (out != skb) {
        EXPECT_FALSE(host_kernel::skb_is_live(skb)) << "the old buffer is freed";
    }

    // The 12 bytes of addresses stay in front, then come 0x81 0x00 and the two tag bytes, then the
    // old EtherType and payload unchanged.
    std::vector<u8> expected(kFrame.begin(), kFrame.begin() + 12);
    expected.insert(expected.end(), {0x81, 0x00, row.tci_hi, row.tci_lo});
    expected.insert(expected.end(), kFrame.begin() + 12, kFrame.end());
    EXPECT_EQ(host_kernel::skb_bytes(out), expected);
    EXPECT_EQ(host_kernel::skb_mac_offset(out), 0) << "the MAC mark follows the frame start";
    // 14 before the insertion and 4 bytes more in front of the payload make 18.
    EXPECT_EQ(host_kernel::skb_network_offset(out), 18);
    EXPECT_EQ(skb_network_header(out)[0], 's') << "the network mark stays on the payload";
    EXPECT_EQ(host_kernel::skb_headroom(out), row.headroom_after);
    // The protocol field names the tag type now; the frame's own type remains in its bytes behind
    // the tag. Control-block word and flags are carried over as they were.
    EXPECT_EQ(skb_protocol(out), host_kernel::to_be16(0x8100));
    EXPECT_EQ(skb_cb_word(out), 0x32620010u);
    EXPECT_EQ(skb_platform_flags(out), 0x04000000u);
    kfree_skb(out);
    EXPECT_EQ(host_kernel::skb_live_count(), 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Rows, VlanTagTest,
    ::testing::Values(VlanRow{"in_head_room", 32, 100, 0x00, 0x64, true, 28},
                      VlanRow{"exactly_four_bytes_of_room", 4, 200, 0x00, 0xC8, true, 0},
                      VlanRow{"no_room_reallocates", 0, 200, 0x00, 0xC8, false, 28},
                      VlanRow{"three_bytes_reallocates", 3, 1, 0x00, 0x01, false, 31},
                      VlanRow{"low_16_bits_only", 32, 0x12345, 0x23, 0x45, true, 28},
                      VlanRow{"all_tci_bits", 32, 0xFFFF, 0xFF, 0xFF, true, 28}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SkbTest, SecondTagGoesOutermost) {
    sk_buff *skb = host_kernel::make_skb(kFrame, 32);
    skb_set_network_header(skb, 14);
    // The result replaces the pointer on each call, since an insertion may return another buffer.
    // Here 32 bytes of room are enough for both tags.
    skb = __vlan_put_tag(skb, 100);
    skb = __vlan_put_tag(skb, 200);
    ASSERT_NE(skb, nullptr);
    const std::vector<u8> bytes = host_kernel::skb_bytes(skb);
    // The eight bytes behind the addresses: 200 (0xC8) was inserted last and stands first, with
    // 100 (0x64) behind it.
    const std::vector<u8> tags(bytes.begin() + 12, bytes.begin() + 20);
    EXPECT_EQ(tags, (std::vector<u8>{0x81, 0x00, 0x00, 0xC8, 0x81, 0x00, 0x00, 0x64}));
    // The payload mark moves by 4 for each tag: 14 + 8 = 22.
    EXPECT_EQ(host_kernel::skb_network_offset(skb), 22);
    kfree_skb(skb);
}

TEST_F(SkbTest, FailedTagInsertionFreesTheBuffer) {
    sk_buff *skb = host_kernel::make_skb(kFrame, 32);
    // 1 means the very next insertion. There is room for the tag, so the injection is what makes
    // it fail.
    host_kernel::fail_nth(SkbOp::VlanTag, 1);
    EXPECT_EQ(__vlan_put_tag(skb, 5), nullptr);
    EXPECT_FALSE(host_kernel::skb_is_live(skb));
    // The failed call has freed the buffer, so the caller must not free it again.
    EXPECT_EQ(host_kernel::skb_counters().double_frees, 0u);
}

TEST_F(SkbTest, SnapshotSeesEveryChange) {
    sk_buff *skb = host_kernel::make_skb(kFrame);
    const host_kernel::SkbSnapshot before = host_kernel::snapshot(skb);
    // Each change flips a bit, so running the same function again undoes it. The loop relies on
    // that to start every row from the same state.
    const std::vector<std::pair<const char *, std::function<void()>>> changes = {
        {"byte", [&] { skb_data(skb)[20] ^= 1; }},
        {"control block", [&] { host_kernel::skb_cb(skb)[47] ^= 1; }},
        {"flags", [&] { skb_set_platform_flags(skb, skb_platform_flags(skb) ^ 1); }},
        {"protocol", [&] { skb_set_protocol(skb, skb_protocol(skb) ^ 1); }},
    };
    for (const auto &[what, change] : changes) {
        change();
        EXPECT_NE(host_kernel::snapshot(skb), before) << what;
        change(); // undo
        EXPECT_EQ(host_kernel::snapshot(skb), before) << what;
    }
    kfree_skb(skb);
}

// The view reads the fields a snapshot takes, the bytes and control block in
// place: a change through the buffer calls shows in a view taken before it.
TEST_F(SkbTest, ViewReadsWhatASnapshotTakesInPlace) {
    sk_buff *skb = received_frame(6);
    // Gives one control-block byte a known value before both the snapshot and the view are taken.
    host_kernel::skb_cb(skb)[47] = 0x5C;
    skb_put(skb, 0); // no tail room to take

    const host_kernel::SkbSnapshot s = host_kernel::snapshot(skb);
    const host_kernel::SkbView v = host_kernel::skb_view(skb);
    EXPECT_EQ(std::vector<u8>(v.bytes.begin(), v.bytes.end()), s.bytes);
    // The view points into the buffer itself, so it may be used no longer than the buffer lives.
    EXPECT_EQ(v.bytes.data(), skb_data(skb));
    EXPECT_EQ(v.headroom, 6u);
    EXPECT_EQ(v.tailroom, s.tailroom);
    EXPECT_EQ(v.mac_offset, s.mac_offset);
    EXPECT_EQ(v.mac_offset, std::optional<int>(0));
    EXPECT_EQ(v.network_offset, std::optional<int>(14));
    EXPECT_EQ(v.protocol, s.protocol);
    EXPECT_EQ(v.platform_flags, 0x04000001u);
    EXPECT_TRUE(std::equal(v.cb.begin(), v.cb.end(), s.cb.begin()));
    EXPECT_EQ(v.cb[47], 0x5C);

    // Made after both were taken: the view has to show the new bytes while the snapshot keeps the
    // old ones.
    skb_data(skb)[20] ^= 1;
    host_kernel::skb_cb(skb)[1] ^= 1;
    EXPECT_EQ(v.bytes[20], kFrame[20] ^ 1);
    EXPECT_NE(v.cb[1], s.cb[1]);
    kfree_skb(skb);
    // Reading a freed buffer aborts the process. The death test runs the call in a child, so the
    // test itself goes on.
    EXPECT_DEATH(host_kernel::skb_view(skb), "not live");
}

TEST_F(SkbTest, KernelBugsAbort) {
    // Each block runs in a child process, so the buffers it leaves behind do not count in this
    // one. Here 17 bytes are put into room for 16.
    EXPECT_DEATH(
        {
            sk_buff *skb = __alloc_skb(16, GFP_ATOMIC, 0, -1);
            skb_put(skb, 17);
        },
        "skb_over_panic");
    EXPECT_DEATH(
        {
            sk_buff *skb = __alloc_skb(16, GFP_ATOMIC, 0, -1);
            kfree_skb(skb);
            skb_len(skb);
        },
        "not live");
    // Taking a lock again on the thread that holds it would wait for itself without end; the abort
    // turns that into a failure with a message.
    EXPECT_DEATH(
        {
            spinlock_t lock = {};
            unsigned long flags;
            spin_lock_irqsave(&lock, flags);
            spin_lock_irqsave(&lock, flags);
            spin_unlock_irqrestore(&lock, flags);
        },
        "taken again");
}

/* ---- proc entries --------------------------------------------------------------- */

using ProcTest = HostKernelTest;

std::string g_text;

// The three ways a classic read handler hands back its data.
int read_start_in_page(char *page, char **start, long off, int count, int *eof, void *) {
    // Writes the whole text into the page on every call and then points start at the requested
    // offset, so the text has to fit in the page.
    const int len = std::sprintf(page, "%s", g_text.c_str());
    // Tells the reader that this call reaches the end: with 4000 bytes, offset 3072 and count 1024
    // make 4096, so eof is set.
    if (off + count >= len)
        *eof = 1;
    *start = page + off;
    // What remains from the offset on, at most count: 4000 - 3072 = 928 in that example. Past the
    // end the difference is negative and 0 is returned.
    const long n = std::min<long>(count, len - off);
    return n < 0 ? 0 : static_cast<int>(n);
}
int read_start_null(char *page, char **, long, int, int *eof, void *) {
    *eof = 1;
    // Pays no attention to offset or count: it returns the full length from the start of the page
    // and leaves start unset. Cutting out the wanted part is left to the reader, which the row
    // with pieces of 5 exercises.
    return std::sprintf(page, "%s", g_text.c_str());
}
// Puts just the requested piece at the start of the page. start then carries a small number
// instead of an address, namely how far the file offset moves on.
int read_start_token(char *page, char **start, long off, int count, int *eof, void *) {
    const long len = static_cast<long>(g_text.size());
    // Limited on both sides: no more than count or what is left, and 0 instead of a negative
    // length once the offset is past the end.
    const long n = std::max<long>(0, std::min<long>(count, len - off));
    std::memcpy(page, g_text.data() + off, static_cast<std::size_t>(n));
    *start = reinterpret_cast<char *>(static_cast<std::uintptr_t>(n));
    if (off + n >= len)
        *eof = 1;
    return static_cast<int>(n);
}

struct ReadRow {
    const char *name;
    read_proc_t *handler;
    std::size_t chunk;
};
class ProcReadTest : public HostKernelTest, public ::testing::WithParamInterface<ReadRow> {};

TEST_P(ProcReadTest, ReassemblesTheTextInChunks) {
    g_text.clear();
    for (int i = 0; i < 20; ++i)
        g_text += "line " + std::to_string(i) + " of the file\n";
    proc_dir_entry *e = create_proc_entry("kelvra/text", 0, nullptr);
    ASSERT_NE(e, nullptr);
    proc_set_read(e, GetParam().handler);

    const host_kernel::ProcRead r = host_kernel::read_proc_file("kelvra/text", GetParam().chunk);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.text, g_text);
    // Below the first offset, 0, so that the first comparison holds.
    long last = -1;
    for (const auto &call : r.calls) {
        // Equal offsets are accepted; a step back is not.
        EXPECT_GE(call.offset, last) << "offsets only move forward";
        last = call.offset;
        // The handler must not be asked for more than the user's read wanted.
        EXPECT_LE(call.count, static_cast<int>(GetParam().chunk));
    }
    EXPECT_EQ(host_kernel::misuse_counts().proc, 0u);
}
INSTANTIATE_TEST_SUITE_P(Handlers, ProcReadTest,
                         ::testing::Values(ReadRow{"in_page_by_1", read_start_in_page, 1},
                                           ReadRow{"in_page_by_7", read_start_in_page, 7},
                                           ReadRow{"in_page_by_4096", read_start_in_page, 4096},
                                           ReadRow{"null_by_5", read_start_null, 5},
                                           ReadRow{"null_by_4096", read_start_null, 4096},
                                           ReadRow{"token_by_3", read_start_token, 3},
                                           ReadRow{"token_by_4096", read_start_token, 4096}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProcTest, ReadCallsTheHandlerInBlocksAndStopsAtEof) {
    // Longer than one block of 3072 but within one page, so a single read() of 4096 needs two
    // handler calls.
    g_text = std::string(4000, 'x');
    proc_set_read(create_proc_entry("big", 0, nullptr), read_start_in_page);

    const host_kernel::ProcRead r = host_kernel::read_proc_file("big", 4096);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.text.size(), 4000u);
    using Start = host_kernel::ProcHandlerCall::Start;
    // Two calls for the first read() and one for the second. Ends the test on any other number,
    // since the calls are indexed below.
    ASSERT_EQ(r.calls.size(), 3u);
    // First read(): a 3072-byte block, then the rest of the user's 4096.
    EXPECT_EQ(r.calls[0].offset, 0);
    EXPECT_EQ(r.calls[0].count, 3072);
    EXPECT_EQ(r.calls[0].result, 3072);
    EXPECT_FALSE(r.calls[0].eof);
    EXPECT_EQ(r.calls[0].start, Start::InPage);
    EXPECT_EQ(r.calls[1].offset, 3072);
    EXPECT_EQ(r.calls[1].count, 1024);
    EXPECT_EQ(r.calls[1].result, 928);
    EXPECT_TRUE(r.calls[1].eof);
    // The handler set start to page + offset, so the recorded distance into the page equals the
    // offset.
    EXPECT_EQ(r.calls[1].start_value, 3072);
    // Second read(): at the end, nothing more.
    EXPECT_EQ(r.calls[2].offset, 4000);
    EXPECT_EQ(r.calls[2].result, 0);
    EXPECT_EQ(r.reads, 2);
}

// Counts the handler calls that found a byte of the page not poisoned.
int g_unpoisoned_calls = 0;
// Left pointing at the page of the latest call, for the test that touches it after the read has
// ended.
char *g_kept_page = nullptr;
int read_checking_page(char *page, char **start, long off, int count, int *eof, void *data) {
    // Looks at the page before anything is written to it, so a byte other than 0x5A was left there
    // by an earlier call.
    if (std::any_of(page, page + PROC_PAGE_SIZE, [](char c) { return c != 0x5A; }))
        ++g_unpoisoned_calls;
    g_kept_page = page;
    return read_start_in_page(page, start, off, count, eof, data);
}

TEST_F(ProcTest, EveryHandlerCallGetsAWhollyPoisonedPage) {
    g_text = "0123456789abcdefghij\n";
    proc_set_read(create_proc_entry("kelvra/p", 0, nullptr), read_checking_page);
    g_unpoisoned_calls = 0;
    for (std::size_t chunk : {std::size_t{3}, std::size_t{4096}}) {
        const host_kernel::ProcRead r = host_kernel::read_proc_file("kelvra/p", chunk);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.text, g_text);
        // The text has 21 bytes: pieces of 3 need 7 calls and one more that finds the end, a piece
        // of 4096 needs 1 and one more. The page is therefore handed out repeatedly in both
        // rounds.
        EXPECT_GT(r.calls.size(), chunk == 3 ? 7u : 1u);
    }
    EXPECT_EQ(g_unpoisoned_calls, 0) << "a call saw what an earlier call left in the page";
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for AddressSanitizer, while Clang answers through __has_feature. The second
// test is nested because a compiler without __has_feature could not parse it in the same
// condition.
#define HOST_KERNEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_KERNEL_TEST_ASAN 1
#endif
#endif

TEST_F(ProcTest, AHandlerThatKeepsThePageCannotUseItAfterTheRead) {
#ifdef HOST_KERNEL_TEST_ASAN
    g_text = "kept\n";
    proc_set_read(create_proc_entry("kelvra/p", 0, nullptr), read_checking_page);
    ASSERT_TRUE(host_kernel::read_proc_file("kelvra/p").ok());
    // The write takes place in the child process, which the sanitizer ends. Depending on how the
    // page is retired the report names one error or the other.
    EXPECT_DEATH(g_kept_page[0] = 'x', "use-after-poison|use-after-free");
#else
    GTEST_SKIP() << "needs AddressSanitizer";
#endif
}

TEST_F(ProcTest, RestoreRetiresWhatItDoesNotBringBackAndReusesItLater) {
    proc_dir_entry *a = create_proc_entry("kelvra/a", 0, nullptr);
    proc_dir_entry *b = create_proc_entry("kelvra/b", 0, nullptr);
    // Two states to switch between: one with both entries, one in which b has been removed.
    const host_kernel::Snapshot both = host_kernel::Snapshot::take();
    remove_proc_entry("kelvra/b", nullptr);
    const host_kernel::Snapshot only_a = host_kernel::Snapshot::take();

    // restore returns the entries it could not put back at their old address, so an empty list
    // means pointers such as a and b are good again.
    EXPECT_TRUE(both.restore().empty()) << "every entry back at its address";
    EXPECT_TRUE(host_kernel::proc_exists("kelvra/b"));
    EXPECT_TRUE(only_a.restore().empty());
    EXPECT_FALSE(host_kernel::proc_exists("kelvra/b"));
    const std::uint64_t misuse = host_kernel::misuse_counts().proc;
    // b still holds the address from its creation. Setting a handler through it while the entry is
    // retired is counted as misuse instead of being applied.
    proc_set_read(b, read_start_null);
    EXPECT_EQ(host_kernel::misuse_counts().proc, misuse + 1)
        << "an entry the restore did not bring back is a removed one";

    EXPECT_TRUE(both.restore().empty()) << "b comes back in its old object";
    proc_set_read(b, read_start_null);
    proc_set_read(a, read_start_null);
    // The snapshot was taken with no misuse counted, so the restore takes back the one provoked
    // above as well.
    EXPECT_EQ(host_kernel::misuse_counts().proc, 0u) << "restored with the misuse counts";
    g_text = "b\n";
    EXPECT_EQ(host_kernel::read_proc_file("kelvra/b").text, "b\n");
}

// A restore brings back the events as they were at the snapshot, the paths
// they name included: right away, after more events with new paths, and
// after a reset that made the registry forget every path it knew.
TEST_F(ProcTest, RestoreBringsBackTheSnapshotsEvents) {
    using Kind = host_kernel::ProcEvent::Kind;
    // One event of each of two kinds, the second naming a path that has no entry behind it.
    create_proc_entry("kelvra/a", 0, nullptr);
    remove_proc_entry("kelvra/missing", nullptr);
    const std::vector<host_kernel::ProcEvent> saved = {{Kind::Created, "kelvra/a"},
                                                       {Kind::RemoveMissing, "kelvra/missing"}};
    ASSERT_EQ(host_kernel::proc_events(), saved);
    const host_kernel::Snapshot snap = host_kernel::Snapshot::take();

    snap.restore();
    EXPECT_EQ(host_kernel::proc_events(), saved) << "restored at once";
    create_proc_entry("kelvra/new", 0, nullptr);
    remove_proc_entry("kelvra/a", nullptr);
    snap.restore();
    EXPECT_EQ(host_kernel::proc_events(), saved) << "after events with other paths";
    host_kernel::reset();
    create_proc_entry("kelvra/after_reset", 0, nullptr);
    snap.restore();
    EXPECT_EQ(host_kernel::proc_events(), saved) << "after a reset";
    snap.restore();
    EXPECT_EQ(host_kernel::proc_events(), saved) << "and once more";
}

TEST_F(ProcTest, MissingFilesAndHandlersAnswerLikeTheKernel) {
    create_proc_entry("kelvra/no_handlers", 0, nullptr);
    // Two different errors: no such entry gives -ENOENT, an entry without the matching handler
    // gives -EIO.
    EXPECT_EQ(host_kernel::read_proc_file("kelvra/absent").error, -ENOENT);
    EXPECT_EQ(host_kernel::write_proc_file("kelvra/absent", "1"), -ENOENT);
    EXPECT_EQ(host_kernel::read_proc_file("kelvra/no_handlers").error, -EIO);
    EXPECT_EQ(host_kernel::write_proc_file("kelvra/no_handlers", "1"), -EIO);
}

// A write handler that copies `copy_extra` bytes more than it was given.
unsigned long g_copy_extra;
std::string g_written;
unsigned long g_uncopied;
int copying_write(struct file *, const char *buffer, unsigned long count, void *) {
    // Holds 64 bytes, so count plus g_copy_extra must stay within that; the longest write that
    // reaches this handler has 40.
    char buf[64];
    // Filled with 'Z' so that a zero byte in the result must come from copy_from_user and not from
    // the stack.
    std::memset(buf, 'Z', sizeof buf);
    g_uncopied = copy_from_user(buf, buffer, count + g_copy_extra);
    // Recorded before the failure check, so the tests can see what a failed copy left in the
    // buffer.
    g_written.assign(buf, count + g_copy_extra);
    if (g_uncopied != 0)
        return -EFAULT;
    return static_cast<int>(count);
}

TEST_F(ProcTest, WriteIsEchoStyleAndCopiesStayInsideTheUserBuffer) {
    proc_set_write(create_proc_entry("kelvra/w", 0, nullptr), copying_write);

    g_copy_extra = 0;
    // The text has 5 characters and a newline is added as echo would, hence 6.
    EXPECT_EQ(host_kernel::write_proc_file("kelvra/w", "1  10"), 6);
    EXPECT_EQ(g_written, "1  10\n");

    g_copy_extra = 4; // the handler reaches past what was written
    // "7" becomes 2 bytes and the handler asks for 6. The last 4 lie outside the user buffer, so
    // they are reported as not copied.
    EXPECT_EQ(host_kernel::write_proc_file("kelvra/w", "7"), -EFAULT);
    EXPECT_EQ(g_uncopied, 4u);
    // The length is given explicitly because the text contains zero bytes, at which a plain
    // literal would end.
    EXPECT_EQ(g_written, std::string("7\n\0\0\0\0", 6)) << "what could not be copied is zeroed";

    g_copy_extra = 0;
    // The raw form adds no newline, so the handler gets just the 2 bytes.
    EXPECT_EQ(host_kernel::write_proc_file_raw("kelvra/w", std::string_view("ab")), 2);
    EXPECT_EQ(g_written, "ab");
}

TEST_F(ProcTest, CopyFromUserFailsOnDemand) {
    proc_set_write(create_proc_entry("kelvra/w", 0, nullptr), copying_write);
    g_copy_extra = 0;
    // Counts copies from here: "a" passes, "b" fails and "c" passes again.
    host_kernel::fail_copy_from_user_nth(2);
    EXPECT_EQ(host_kernel::write_proc_file("kelvra/w", "a"), 2);
    EXPECT_EQ(host_kernel::write_proc_file("kelvra/w", "b"), -EFAULT);
    // The failed copy covers the whole of "b" and its newline, so both bytes are zero.
    EXPECT_EQ(g_written, std::string(2, '\0'));
    EXPECT_EQ(host_kernel::write_proc_file("kelvra/w", "c"), 2);

    host_kernel::fail_copy_from_user_all(true);
    EXPECT_EQ(host_kernel::write_proc_file("kelvra/w", "d"), -EFAULT);
    EXPECT_EQ(host_kernel::write_proc_file("kelvra/w", "e"), -EFAULT);
    host_kernel::fail_copy_from_user_all(false);
    EXPECT_EQ(host_kernel::write_proc_file("kelvra/w", "f"), 2);
    // The failed copies count as well: one for each write from "a" to "f".
    EXPECT_EQ(host_kernel::copy_from_user_calls(), 6u);
}

#ifdef HOST_KERNEL_TEST_ASAN
// A write handler that reads its user buffer directly at g_reach (relative to
// the buffer, without copy_from_user) and keeps the pointer.
long g_reach;
const char *g_kept_user;
int reaching_write(struct file *, const char *buffer, unsigned long count, void *) {
    // The pointer is kept before the read, so the test can try it after the write has returned.
    g_kept_user = buffer;
    // volatile keeps the read from being optimised away; without a real access the sanitizer would
    // have nothing to report.
    volatile char c = buffer[g_reach];
    (void)c;
    return static_cast<int>(count);
}
#endif

// The handler may touch the bytes written and nothing around them, and none
// of them once the write has returned; for lengths on and off the sanitizer's
// 8-byte granules, after a longer write whose memory a later one may reuse.
TEST_F(ProcTest, AWriteHandlerReachesOnlyTheBytesWrittenAndOnlyDuringTheWrite) {
#ifdef HOST_KERNEL_TEST_ASAN
    proc_set_write(create_proc_entry("kelvra/w", 0, nullptr), reaching_write);
    const char *const bad = "heap-buffer-overflow|use-after-poison|use-after-free";
    // 8 fills a granule exactly, while 1, 5, 13 and 100 end inside one (100 = 12 * 8 + 4), where
    // the sanitizer has to track part of a granule.
    for (std::size_t n : {0u, 1u, 5u, 8u, 13u, 100u}) {
        SCOPED_TRACE(n);
        const std::string text(n, 'w');
        g_reach = 0;
        // A long write comes first in each round. If its memory is used again for the shorter
        // text, the bytes behind that text must have become unreachable.
        ASSERT_EQ(host_kernel::write_proc_file_raw("kelvra/w", std::string(300, 'l')), 300);
        // An empty write has no byte that may be read, so it goes straight to the two checks
        // outside the text.
        if (n > 0) {
            // The first and the last byte, which are the same one when n is 1.
            for (long at : {0L, static_cast<long>(n) - 1}) {
                g_reach = at;
                EXPECT_EQ(host_kernel::write_proc_file_raw("kelvra/w", text), static_cast<int>(n));
            }
            EXPECT_DEATH(static_cast<void>(*static_cast<const volatile char *>(g_kept_user)), bad)
                << "the buffer after the write";
        }
        // The byte just behind the text; the next check takes the one just before it.
        g_reach = static_cast<long>(n);
        EXPECT_DEATH(host_kernel::write_proc_file_raw("kelvra/w", text), bad) << "one past the end";
        g_reach = -1;
        EXPECT_DEATH(host_kernel::write_proc_file_raw("kelvra/w", text), bad)
            << "one before the start";
    }
#else
    GTEST_SKIP() << "needs AddressSanitizer";
#endif
}

// Handlers that write or read another file while their own call is in
// progress: the inner call gets memory of its own, and the outer handler
// still finds its own bytes afterwards.
std::string g_outer_written;
int nesting_write(struct file *, const char *buffer, unsigned long count, void *) {
    // The inner write comes before this handler has copied its own bytes. If the two calls shared
    // a buffer, the copy below would yield 'i's.
    EXPECT_EQ(host_kernel::write_proc_file_raw("kelvra/inner", std::string(40, 'i')), 40);
    std::string own(count, '\0');
    if (copy_from_user(own.data(), buffer, count) != 0)
        return -EFAULT;
    g_outer_written = own;
    return static_cast<int>(count);
}
std::string g_inner_read;
int nesting_read(char *page, char **start, long off, int count, int *eof, void *data) {
    // The inner file's handler prints g_text too, so the outer text is set aside and put back
    // before this call produces its own piece.
    const std::string outer = g_text;
    g_text = "inner text\n";
    // Pieces of 3 make the inner read call its handler several times while the outer call is still
    // in progress.
    g_inner_read = host_kernel::read_proc_file("kelvra/inner", 3).text;
    g_text = outer;
    return read_start_in_page(page, start, off, count, eof, data);
}

TEST_F(ProcTest, AHandlerThatWritesOrReadsAFileItselfKeepsItsOwnBuffers) {
    struct File {
        const char *path;
        read_proc_t *read;
        write_proc_t *write;
    };
    for (const File &f : {File{"kelvra/inner", read_start_in_page, copying_write},
                          File{"kelvra/outer", nesting_read, nesting_write}}) {
        proc_dir_entry *e = create_proc_entry(f.path, 0, nullptr);
        proc_set_read(e, f.read);
        proc_set_write(e, f.write);
    }
    // copying_write serves the inner file here, and an earlier test may have left a value in this
    // global.
    g_copy_extra = 0;

    EXPECT_EQ(host_kernel::write_proc_file_raw("kelvra/outer", std::string_view("outer bytes")),
              11);
    EXPECT_EQ(g_outer_written, "outer bytes");
    EXPECT_EQ(g_written, std::string(40, 'i'));

    g_text = "the outer file's text, longer than a piece\n";
    for (std::size_t chunk : {std::size_t{5}, std::size_t{4096}}) {
        const host_kernel::ProcRead r = host_kernel::read_proc_file("kelvra/outer", chunk);
        ASSERT_TRUE(r.ok()) << chunk;
        EXPECT_EQ(r.text, g_text) << chunk;
        // The inner text is the same however the outer file is cut into pieces, since each outer
        // call reads it afresh.
        EXPECT_EQ(g_inner_read, "inner text\n") << chunk;
    }
    EXPECT_EQ(host_kernel::misuse_counts().proc, 0u);
}

// A read into a result that holds an earlier read gives what a fresh read
// gives: text, handler calls, read() count and error all replaced.
TEST_F(ProcTest, AReadIntoAnEarlierResultGivesWhatAFreshReadGives) {
    proc_set_read(create_proc_entry("kelvra/r", 0, nullptr), read_start_in_page);
    create_proc_entry("kelvra/no_handlers", 0, nullptr);
    // Read in pieces of 1 it leaves thousands of handler calls in the result, so any that the next
    // read failed to drop would stand out.
    const std::string long_text(3000, 'L'); // within the page
    const std::string short_text = "short\n";
    struct Row {
        const char *name;
        const char *earlier_path;
        const std::string *earlier_text;
        std::size_t earlier_chunk;
        const char *path;
        std::size_t chunk;
    };
    const Row rows[] = {
        {"long in pieces, then short whole", "kelvra/r", &long_text, 1, "kelvra/r", 4096},
        {"short whole, then short in pieces", "kelvra/r", &short_text, 4096, "kelvra/r", 2},
        {"missing, then short", "kelvra/none", &short_text, 4096, "kelvra/r", 4096},
        {"no handler, then short", "kelvra/no_handlers", &short_text, 4096, "kelvra/r", 3},
        {"long, then missing", "kelvra/r", &long_text, 7, "kelvra/none", 4096},
        {"long, then no handler", "kelvra/r", &long_text, 4096, "kelvra/no_handlers", 4096},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // One result object per row: filled by the earlier read first, then read into again.
        host_kernel::ProcRead reused;
        g_text = *row.earlier_text;
        host_kernel::read_proc_file(row.earlier_path, row.earlier_chunk, reused);
        // Both the second read and the fresh one get the short text, so a difference can only come
        // from what the object held before.
        g_text = short_text;
        host_kernel::read_proc_file(row.path, row.chunk, reused);
        const host_kernel::ProcRead fresh = host_kernel::read_proc_file(row.path, row.chunk);
        EXPECT_EQ(reused.error, fresh.error);
        EXPECT_EQ(reused.text, fresh.text);
        EXPECT_EQ(reused.reads, fresh.reads);
        // Ends the test on different lengths, since the loop indexes both lists together.
        ASSERT_EQ(reused.calls.size(), fresh.calls.size());
        for (std::size_t i = 0; i < fresh.calls.size(); i++) {
            const host_kernel::ProcHandlerCall &a = reused.calls[i], &b = fresh.calls[i];
            EXPECT_TRUE(a.offset == b.offset && a.count == b.count && a.result == b.result &&
                        a.eof == b.eof && a.start == b.start && a.start_value == b.start_value)
                << "call " << i;
        }
    }
}

TEST_F(ProcTest, RegistryKeysPathsAndRecordsEveryChange) {
    using Kind = host_kernel::ProcEvent::Kind;
    // Names the path before it is created. The failure shows as a CreateFailed event but is not
    // counted as misuse.
    host_kernel::fail_proc_create("kelvra/b");
    proc_dir_entry *dir = create_proc_entry("kelvra", 0, nullptr);
    // A name given with a parent is joined to the parent's path, so this entry is found as
    // "kelvra/a".
    EXPECT_NE(create_proc_entry("a", 0644, dir), nullptr);
    EXPECT_EQ(host_kernel::proc_mode("kelvra/a"), 0644u);
    EXPECT_EQ(create_proc_entry("kelvra/b", 0, nullptr), nullptr);
    EXPECT_NE(create_proc_entry("kelvra/c", 0, nullptr), nullptr);
    EXPECT_EQ(create_proc_entry("kelvra/c", 0, nullptr), nullptr) << "already registered";
    remove_proc_entry("kelvra/a", nullptr);
    // Also joined to its parent, so the event names "kelvra/b".
    remove_proc_entry("b", dir); // never created

    // The directory was created as an entry of its own and is listed with the others; a was
    // removed, b was refused.
    EXPECT_EQ(host_kernel::proc_paths(), (std::vector<std::string>{"kelvra", "kelvra/c"}));
    const std::vector<host_kernel::ProcEvent> expected = {
        {Kind::Created, "kelvra"},         {Kind::Created, "kelvra/a"},
        {Kind::CreateFailed, "kelvra/b"},  {Kind::Created, "kelvra/c"},
        {Kind::CreateFailed, "kelvra/c"},  {Kind::Removed, "kelvra/a"},
        {Kind::RemoveMissing, "kelvra/b"},
    };
    EXPECT_EQ(host_kernel::proc_events(), expected);
    EXPECT_EQ(host_kernel::misuse_counts().proc, 2u) << "the duplicate and the missing removal";

    proc_set_read(nullptr, read_start_null);
    EXPECT_EQ(host_kernel::misuse_counts().proc, 3u) << "handler set on a null entry";
}

// The generation moves with every change to the set of paths and with
// nothing else, so a caller may keep what proc_exists answered while it stays.
TEST_F(ProcTest, GenerationMovesExactlyWhenThePathsMayChange) {
    // Captures nothing, so the unary plus below can turn it into the plain function pointer that
    // the handler setter takes.
    const auto write_nothing = [](file *, const char *, unsigned long n, void *) {
        return static_cast<int>(n);
    };
    struct Step {
        const char *what;
        std::function<void()> run;
        bool moves;
    };
    proc_dir_entry *kept = nullptr;
    std::optional<host_kernel::Snapshot> snap;
    // The steps run in order and build on each other through kept and snap: the restore, for one,
    // has to undo the creation and the removal made since the snapshot.
    const std::vector<Step> steps = {
        {"create", [&] { kept = create_proc_entry("kelvra/a", 0644, nullptr); }, true},
        {"handler set", [&] { proc_set_write(kept, +write_nothing); }, false},
        {"write",
         [] {
             EXPECT_EQ(host_kernel::write_proc_file_raw("kelvra/a", {"1\n", 2}), 2);
         },
         false},
        {"read of a missing file",
         [] { EXPECT_EQ(host_kernel::read_proc_file("kelvra/none").error, -ENOENT); }, false},
        {"failed create", [] { EXPECT_EQ(create_proc_entry("kelvra/a", 0, nullptr), nullptr); },
         false},
        {"snapshot", [&] { snap = host_kernel::Snapshot::take(); }, false},
        {"create another", [] { create_proc_entry("kelvra/b", 0, nullptr); }, true},
        {"remove", [] { remove_proc_entry("kelvra/a", nullptr); }, true},
        {"remove a missing one", [] { remove_proc_entry("kelvra/a", nullptr); }, false},
        {"restore", [&] { snap->restore(); }, true},
        {"reset", [] { host_kernel::reset(); }, true},
    };
    for (const Step &step : steps) {
        // Taken anew for each step, so a step is judged by its own effect and not by that of
        // earlier ones.
        const std::uint64_t before = host_kernel::proc_generation();
        step.run();
        EXPECT_EQ(host_kernel::proc_generation() != before, step.moves) << step.what;
    }
}

// A second restore of the snapshot the registry was last brought back to
// leaves the registry as it is when nothing changed in between, and undoes
// whatever did change: a change the registry did not count would survive it.
int read_a(char *page, char **, long off, int, int *eof, void *) {
    *eof = 1;
    // The text is given at offset 0 and nothing after it, so a further read finds the end. read_b
    // differs in its letter, which shows which of the two is installed.
    return off == 0 ? std::snprintf(page, 8, "a\n") : 0;
}
int read_b(char *page, char **, long off, int, int *eof, void *) {
    *eof = 1;
    return off == 0 ? std::snprintf(page, 8, "b\n") : 0;
}
// This handler and the next differ in their result alone, so the number a write returns tells
// which one is set.
int write_one(file *, const char *, unsigned long, void *) {
    return 1;
}
int write_two(file *, const char *, unsigned long, void *) {
    return 2;
}
/* Copies the first byte: 1 when the copy failed, 0 when it did not. */
int write_copying(file *, const char *buffer, unsigned long, void *) {
    char c = 0;
    // copy_from_user returns the number of bytes it could not copy, here 1 of 1 or 0.
    return static_cast<int>(copy_from_user(&c, buffer, 1));
}

/* The registry as a caller sees it, read without changing it. */
struct Registry {
    std::vector<std::string> paths;
    std::vector<host_kernel::ProcEvent> events;
    std::vector<std::string> texts;
    std::vector<int> writes;
    // How many copies were made, failed ones included.
    std::uint64_t copy_calls;
    bool operator==(const Registry &) const = default;
};
// Collects the state through ordinary reads and writes, for comparing two moments. An entry
// without a read handler gives an empty text, and the handlers written to here copy nothing, so
// the copy count does not move.
Registry registry() {
    Registry r{host_kernel::proc_paths(), host_kernel::proc_events(), {}, {}, 0};
    for (const std::string &path : r.paths) {
        r.texts.push_back(host_kernel::read_proc_file(path).text);
        // Writing to this one would raise the copy count and use up an armed copy failure, hiding
        // what the test is looking for.
        if (path != "kelvra/c") /* the copying one counts its copy */
            r.writes.push_back(host_kernel::write_proc_file_raw(path, {"x", 1}));
    }
    r.copy_calls = host_kernel::copy_from_user_calls();
    return r;
}

struct RestoreAgainRow {
    const char *name;
    std::function<void(proc_dir_entry *a)> change;
};
class ProcRestoreAgainTest : public HostKernelTest,
                             public ::testing::WithParamInterface<RestoreAgainRow> {};

TEST_P(ProcRestoreAgainTest, RestoringTheSamePartAgainGivesItsRegistry) {
    proc_dir_entry *a = create_proc_entry("kelvra/a", 0644, nullptr);
    proc_set_read(a, read_a);
    proc_set_write(a, write_one);
    proc_dir_entry *c = create_proc_entry("kelvra/c", 0644, nullptr);
    proc_set_write(c, write_copying);
    remove_proc_entry("kelvra/gone", nullptr);
    // Taken after an entry with handlers, one that copies, and a missing removal, so each kind of
    // state is in it. saved is read right behind it and serves as the reference.
    const host_kernel::Snapshot snap = host_kernel::Snapshot::take();
    const Registry saved = registry();

    EXPECT_TRUE(snap.restore().empty());
    ASSERT_EQ(registry(), saved) << "the first restore";
    // Brings the registry back to this snapshot once more after the reads and writes of
    // registry(), so the row's change is all that separates it from the next restore.
    snap.restore();
    GetParam().change(a);
    EXPECT_TRUE(snap.restore().empty()) << "every entry at its address";
    EXPECT_EQ(registry(), saved);
    /* What a read or a write does not show: a path made to fail, an armed
     * copy failure. */
    EXPECT_EQ(host_kernel::write_proc_file_raw("kelvra/c", {"x", 1}), 0) << "the copy fails";
    // Would come back null if a failure set up for this path had outlived the restore.
    EXPECT_NE(create_proc_entry("kelvra/b", 0, nullptr), nullptr) << "creating b fails";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ProcRestoreAgainTest,
    ::testing::Values(
        RestoreAgainRow{"nothing", [](proc_dir_entry *) {}},
        RestoreAgainRow{"create",
                        [](proc_dir_entry *) { create_proc_entry("kelvra/b", 0, nullptr); }},
        RestoreAgainRow{"remove", [](proc_dir_entry *) { remove_proc_entry("kelvra/a", nullptr); }},
        RestoreAgainRow{"remove and create again",
                        [](proc_dir_entry *) {
                            // The new entry has the old path but another mode and no handlers, so
                            // a restore that went by the path alone would leave it unable to
                            // answer.
                            remove_proc_entry("kelvra/a", nullptr);
                            create_proc_entry("kelvra/a", 0600, nullptr);
                        }},
        RestoreAgainRow{"read handler set", [](proc_dir_entry *a) { proc_set_read(a, read_b); }},
        RestoreAgainRow{"write handler set",
                        [](proc_dir_entry *a) { proc_set_write(a, write_two); }},
        RestoreAgainRow{"create made to fail",
                        [](proc_dir_entry *) { host_kernel::fail_proc_create("kelvra/b", true); }},
        RestoreAgainRow{"copy failure armed",
                        [](proc_dir_entry *) { host_kernel::fail_copy_from_user_nth(1); }},
        RestoreAgainRow{"every copy failing",
                        [](proc_dir_entry *) { host_kernel::fail_copy_from_user_all(true); }},
        RestoreAgainRow{"a copy from user",
                        [](proc_dir_entry *) {
                            // Goes through the copying handler, so what changes is the count of
                            // copies.
                            EXPECT_EQ(host_kernel::write_proc_file_raw("kelvra/c", {"x", 1}), 0);
                        }},
        RestoreAgainRow{"a missing entry removed",
                        [](proc_dir_entry *) { remove_proc_entry("kelvra/none", nullptr); }}));

// The marks move with every change to the timers, the clock, the proc
// registry, the log and the misuse counts, and stay with what changes none
// of them (packet buffers, reads): equal marks say nothing changed.
struct MarkRow {
    const char *name;
    std::function<void(timer_list &armed, timer_list &idle)> act;
    bool moves;
};
class MarksTest : public HostKernelTest, public ::testing::WithParamInterface<MarkRow> {};

TEST_P(MarksTest, MarksMoveWithEveryChange) {
    // Static, hence shared by all rows. The reset between tests forgets them, and they are
    // initialised again here.
    static timer_list armed, idle;
    // Due in 10 ticks: advancing by 1 leaves it pending, advancing by 20 fires it.
    arm(armed, 1, jiffies + 10);
    init_timer_key(&idle, 0, nullptr, nullptr);
    timer_set_function(&idle, record_fire, 2);
    proc_set_read(create_proc_entry("kelvra/a", 0644, nullptr), read_a);
    printk("up\n");
    // Taken after the whole setup, so that what differs later is the row's doing.
    const host_kernel::Snapshot::Marks before = host_kernel::Snapshot::marks();
    GetParam().act(armed, idle);
    EXPECT_EQ(host_kernel::Snapshot::marks() != before, GetParam().moves);
    // The row that lets the timer fire adds to this list; it is emptied for the tests that follow.
    g_fired.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, MarksTest,
    ::testing::Values(
        MarkRow{"nothing", [](timer_list &, timer_list &) {}, false},
        MarkRow{"a timer armed", [](timer_list &, timer_list &t) { mod_timer(&t, jiffies + 5); },
                true},
        MarkRow{"a pending timer moved",
                [](timer_list &t, timer_list &) { mod_timer(&t, jiffies + 20); }, true},
        MarkRow{"a pending timer deleted", [](timer_list &t, timer_list &) { del_timer(&t); },
                true},
        MarkRow{"an idle timer deleted", [](timer_list &, timer_list &t) { del_timer(&t); }, false},
        MarkRow{"the clock advanced, nothing due",
                [](timer_list &, timer_list &) { host_kernel::advance(1); }, true},
        MarkRow{"a timer fired", [](timer_list &, timer_list &) { host_kernel::advance(20); },
                true},
        MarkRow{"an entry created",
                [](timer_list &, timer_list &) { create_proc_entry("kelvra/b", 0, nullptr); },
                true},
        MarkRow{"a copy from user",
                [](timer_list &, timer_list &) {
                    // Called outside any write handler; the copy is still counted, and that count
                    // is part of the marks.
                    char c;
                    copy_from_user(&c, "x", 1);
                },
                true},
        MarkRow{"a line logged", [](timer_list &, timer_list &) { printk("more\n"); }, true},
        MarkRow{"the log cleared", [](timer_list &, timer_list &) { host_kernel::clear_printk(); },
                true},
        MarkRow{"a misuse", [](timer_list &, timer_list &) { proc_set_read(nullptr, read_a); },
                true},
        MarkRow{"a buffer made and freed",
                [](timer_list &, timer_list &) {
                    // The buffer is freed in the same statement, and neither its creation nor its
                    // free touches the marks.
                    kfree_skb(host_kernel::make_skb(std::vector<u8>(60, 0)));
                },
                false},
        MarkRow{"a file read",
                [](timer_list &, timer_list &) {
                    EXPECT_EQ(host_kernel::read_proc_file("kelvra/a").text, "a\n");
                },
                false}));

// Paths are kept and listed in the order of std::string: bytes compared as
// unsigned, a prefix before what extends it; each is found again by its path.
TEST_F(ProcTest, PathsListInStringOrderAndAreFoundByPath) {
    const std::vector<std::string> paths = {
        "kelvra/loop_detect_status2", "kelvra/\xC3\xA9t\xC3\xA9",
        "kelvra/loop_detect",         "kelvra",
        "kelvra/loop_detect_status",  "kelvra/A",
        "kelvra/loop_detecT",         "kelvra/\x7F"};
    for (const std::string &p : paths)
        ASSERT_NE(create_proc_entry(p.c_str(), 0444, nullptr), nullptr) << p;
    // Sorting as std::string gives the reference: 'T' before 't', 0x7F after the letters, and 0xC3
    // last although it would be negative as a signed char.
    std::vector<std::string> sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(host_kernel::proc_paths(), sorted);
    for (const std::string &p : paths)
        EXPECT_TRUE(host_kernel::proc_exists(p)) << p;
    // One character short of an existing path and one character beyond another: a lookup that
    // compared just a prefix would find either.
    EXPECT_FALSE(host_kernel::proc_exists("kelvra/loop_detect_statu"));
    EXPECT_FALSE(host_kernel::proc_exists("kelvra/loop_detect_status22"));
    // Its path is a prefix of loop_detect_status2 and extends loop_detect, so an inexact match
    // would take out the wrong entry.
    remove_proc_entry("kelvra/loop_detect_status", nullptr);
    EXPECT_FALSE(host_kernel::proc_exists("kelvra/loop_detect_status"));
    EXPECT_TRUE(host_kernel::proc_exists("kelvra/loop_detect_status2"));
    EXPECT_EQ(host_kernel::misuse_counts().proc, 0u);
}

/* ---- printk, lock, strings, reset ------------------------------------------------- */

using MiscTest = HostKernelTest;

TEST_F(MiscTest, PrintkSplitsLinesAndContinuesPartialOnes) {
    std::vector<std::string> sunk;
    // The sink is handed a line once its newline has arrived. It writes to a local vector and is
    // therefore removed before the test ends.
    host_kernel::set_printk_sink([&](std::string_view line) { sunk.emplace_back(line); });
    const std::string usage = "usage: <num(0~3))>  <value(0~1)>\n";
    // The result is the length of the formatted text, with %d already replaced by 3, not that of
    // the format.
    EXPECT_EQ(printk("usage: <num(0~%d))>  <value(0~1)>\n", 3), static_cast<int>(usage.size()));
    printk("partial ");
    // Completes "partial line" and leaves "next" open: the log lists that as its last line, but
    // the sink has not received it.
    printk("line\nnext");
    host_kernel::set_printk_sink(nullptr);

    EXPECT_EQ(host_kernel::printk_text(), "usage: <num(0~3))>  <value(0~1)>\npartial line\nnext");
    EXPECT_EQ(
        host_kernel::printk_lines(),
        (std::vector<std::string>{"usage: <num(0~3))>  <value(0~1)>", "partial line", "next"}));
    EXPECT_EQ(sunk, (std::vector<std::string>{"usage: <num(0~3))>  <value(0~1)>", "partial line"}));
    host_kernel::clear_printk();
    EXPECT_TRUE(host_kernel::printk_lines().empty());
}

// A message comes out whole whatever its length: a few bytes, a line that
// echoes a 1-KB write, either side of 1,280 bytes with the terminator, far more.
TEST_F(MiscTest, PrintkKeepsMessagesOfEveryLength) {
    // The brackets, the newline and the terminator add 4 bytes: 1276 gives exactly 1280, 1277
    // gives 1281.
    for (const std::size_t length : {1u, 1023u, 1276u, 1277u, 1278u, 5000u}) {
        host_kernel::clear_printk();
        const std::string text(length, 'x');
        EXPECT_EQ(printk("<%s>\n", text.c_str()), static_cast<int>(length + 3)) << length;
        EXPECT_EQ(host_kernel::printk_text(), "<" + text + ">\n") << length;
    }
}

// The last line is the pending partial one when there is one, else the last
// complete one; an empty log has none.
TEST_F(MiscTest, PrintkLastLineIsThePendingOneOrTheLastComplete) {
    struct Row {
        // What is logged in one call; usage says whether the last line then starts with "usage: ".
        // A trailing empty line, a leading blank or a missing space after the colon each make that
        // false.
        const char *log;
        bool usage;
    };
    for (const Row &row :
         {Row{"", false}, Row{"usage: <num>\n", true}, Row{"echo\nusage: <num>\n", true},
          Row{"usage: <num>\nlater\n", false}, Row{"echo\nusage: <num", true},
          Row{"usage: <num>\npartial", false}, Row{"usage: <num>\n\n", false},
          Row{"usage:\n", false}, Row{" usage: <num>\n", false}}) {
        host_kernel::clear_printk();
        // Logged through "%s", so that nothing in the row is taken as a format.
        printk("%s", row.log);
        EXPECT_EQ(host_kernel::printk_last_line_starts_with("usage: "), row.usage)
            << '"' << row.log << '"';
    }
}

// The same rule when the log is built by many calls, each ending mid-line or
// with several lines, trimmed to a retention, and put back by a restore: the
// answer is the one printk_lines() gives (its last line is the pending one,
// else the last complete one).
TEST_F(MiscTest, PrintkLastLineFollowsCallsTrimmingAndRestores) {
    struct Row {
        const char *name;
        // How many bytes of complete lines the log keeps; npos means no trimming. With 12, even
        // "usage: first\n" at 13 bytes does not fit whole.
        std::size_t retention;
        std::vector<const char *> pieces;
    };
    const std::vector<Row> rows = {
        {"pieces", std::string::npos, {"usa", "ge: <n", "um>\n", "echo ", "text\n", "usage: x"}},
        {"lines in one call", std::string::npos, {"a\nusage: b\nc", "\nusage: d\n", "\n"}},
        {"kept bytes cut lines", 12, {"usage: first\n", "second line\n", "usage: 3\n", "tail"}},
        {"nothing complete kept", 0, {"usage: a\n", "usage: b", "\n", "partial"}},
    };
    // Works the answer out from the list of lines, so the quick check is compared with the log's
    // actual contents after each piece.
    const auto expected = [] {
        const std::vector<std::string> lines = host_kernel::printk_lines();
        return !lines.empty() && lines.back().starts_with("usage: ");
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        host_kernel::clear_printk();
        host_kernel::set_printk_retention(row.retention);
        std::optional<host_kernel::Snapshot> snap;
        bool at_snap = false;
        for (std::size_t i = 0; i < row.pieces.size(); i++) {
            printk("%s", row.pieces[i]);
            EXPECT_EQ(host_kernel::printk_last_line_starts_with("usage: "), expected())
                << "after \"" << row.pieces[i] << '"';
            // Half-way through the pieces, at index 3 of 6, 1 of 3 or 2 of 4. It is reached for
            // every row, so snap holds a value when it is restored below.
            if (i == row.pieces.size() / 2) {
                snap = host_kernel::Snapshot::take();
                at_snap = expected();
            }
        }
        snap->restore();
        EXPECT_EQ(host_kernel::printk_last_line_starts_with("usage: "), at_snap) << "restored";
        EXPECT_EQ(expected(), at_snap) << "restored";
        // The leading newline ends whatever line the restore left open, so the new text starts a
        // line of its own.
        printk("\nusage: more");
        EXPECT_TRUE(host_kernel::printk_last_line_starts_with("usage: ")) << "after the restore";
        printk("\nlast\n");
        EXPECT_FALSE(host_kernel::printk_last_line_starts_with("usage: ")) << "after the restore";
    }
    // The retention is a global setting and is put back to untrimmed for what runs afterwards.
    host_kernel::set_printk_retention(std::string::npos);
}

TEST_F(MiscTest, SpinlockSerialisesThreadsFromZeroStorage) {
    static spinlock_t lock = {}; // never initialised: zero is unlocked
    long counter = 0;
    // The increment is not atomic by itself, so two threads without a working lock would lose
    // some; 2 * 20000 has to come out exactly.
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            unsigned long flags;
            spin_lock_irqsave(&lock, flags);
            ++counter;
            spin_unlock_irqrestore(&lock, flags);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_FALSE(host_kernel::spin_is_locked(&lock));

    // The lock is free at this point, so the extra unlock is counted and changes nothing else.
    spin_unlock_irqrestore(&lock, 0);
    EXPECT_EQ(host_kernel::misuse_counts().lock, 1u) << "unlock of a lock not held";
}

struct StrtoulRow {
    const char *text;
    unsigned base;
    unsigned long value;
    // Characters read, taken from the end pointer. It is 0 when the text does not start with a
    // digit, as with "-5" and " 5": signs and blanks are not skipped.
    int consumed;
};
void PrintTo(const StrtoulRow &row, std::ostream *os) {
    *os << '"' << row.text << "\" base " << row.base;
}
class StrtoulTest : public ::testing::TestWithParam<StrtoulRow> {};

// With base 0 the prefix decides: "0x1F" is hex and "017" octal, so "09" stops behind the 0.
// 4294967301 is 2^32 + 5 and gives 5 with all 10 digits consumed.
TEST_P(StrtoulTest, ParsesAsTheKernel) {
    const StrtoulRow &row = GetParam();
    char *end = nullptr;
    EXPECT_EQ(simple_strtoul(row.text, &end, row.base), row.value) << row.text;
    EXPECT_EQ(end - row.text, row.consumed) << row.text;
}
INSTANTIATE_TEST_SUITE_P(
    Rows, StrtoulTest,
    ::testing::Values(StrtoulRow{"300", 10, 300, 3}, StrtoulRow{"12abc", 10, 12, 2},
                      StrtoulRow{"0x1F", 0, 31, 4}, StrtoulRow{"0X1f", 0, 31, 4},
                      StrtoulRow{"017", 0, 15, 3}, StrtoulRow{"09", 0, 0, 1},
                      StrtoulRow{"0x", 0, 0, 1}, // no hex digit: octal 0, then 'x'
                      StrtoulRow{"1F", 16, 31, 2}, StrtoulRow{"0x1F", 16, 31, 4},
                      StrtoulRow{"-5", 10, 0, 0}, StrtoulRow{" 5", 10, 0, 0},
                      StrtoulRow{"4294967295", 10, 0xFFFFFFFFul, 10},
                      StrtoulRow{"4294967301", 10, 5, 10}), // cut to 32 bits, as on the gateway
    [](const auto &info) { return "row" + std::to_string(info.index); });

// Leaves something behind in each part of the host kernel (timer, clock, registry, log, buffers,
// armed failures, misuse counts) and then expects one reset to clear them all.
TEST_F(MiscTest, ResetGivesAFreshKernel) {
    timer_list t = {};
    arm(t, 1, jiffies + 10);
    // Half the way to the expiry, so the timer is still pending when the reset comes.
    host_kernel::advance(5);
    create_proc_entry("kelvra/x", 0, nullptr);
    printk("old\n");
    // Allocated before the failure is armed on the next line, since it would otherwise be null.
    sk_buff *leaked = __alloc_skb(8, GFP_ATOMIC, 0, -1);
    host_kernel::fail_all(SkbOp::Alloc, true);
    host_kernel::fail_proc_create("kelvra/y");
    timer_list never_initialised = {};
    // Provokes a misuse on purpose, so that there is a count for the reset to clear.
    del_timer(&never_initialised);
    ASSERT_EQ(host_kernel::misuse_counts().uninit_timer, 1u);

    host_kernel::reset();

    EXPECT_EQ(jiffies, host_kernel::INITIAL_JIFFIES);
    EXPECT_TRUE(host_kernel::pending_timers().empty());
    EXPECT_TRUE(host_kernel::proc_paths().empty());
    EXPECT_TRUE(host_kernel::proc_events().empty());
    EXPECT_EQ(host_kernel::printk_text(), "");
    EXPECT_EQ(host_kernel::skb_counters().live, 0u);
    EXPECT_FALSE(host_kernel::skb_is_live(leaked)) << "a buffer live at the reset is gone";
    EXPECT_EQ(host_kernel::misuse_counts(), host_kernel::MisuseCounts{});
    EXPECT_TRUE(attempt(SkbOp::Alloc)) << "failure injection is cleared";
    // The creation failure armed for this path has to be gone too.
    EXPECT_NE(create_proc_entry("kelvra/y", 0, nullptr), nullptr);
}

} // namespace
