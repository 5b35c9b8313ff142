/* timers.cpp - kernel timers over a pluggable tick clock, and the run loop of
 * the virtual clock. The timer's state lives in the module's timer_list
 * storage; the engine keeps the pending ones in firing order. */
#include "context_internal.hpp"
#include "internal.hpp"
#include "snapshot_parts.hpp"

#include "host_kernel/timers.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

namespace host_kernel {
namespace {

using detail::kernel_bug;
using detail::report_misuse;

// Stands in the first word of the storage, which is read as opaque[0] before the code assumes that
// a record exists there. A timer counts as initialised only while this word is intact.
constexpr u64 kTimerMagic = 0x54494D45524C4953ull; /* first word of an initialised timer */

/* What the host kernel keeps in a timer_list. */
struct TimerRecord {
    // Has to stay the first member, because checked() and init_timer_key() test it through
    // opaque[0].
    u64 magic;
    timer_fn_t fn;
    u32 data;
    u32 expires; /* as the module set it */
    u32 flags;
    u32 pending; /* valid only while gen is the engine's generation */
    u64 gen;     /* engine generation at the last arming */
    // Tick at which the queue releases the timer, at least one past the tick of arming. expires_at
    // keeps the unclamped expiry, which may lie in the past; both are signed so that a past expiry
    // can fall below tick 0.
    std::int64_t fires_at;
    std::int64_t expires_at;
    u64 seq; /* arming order */
    const char *name;
};
// init_timer_key() builds the record inside the module's own timer_list, so a larger record would
// overwrite whatever follows it.
static_assert(sizeof(TimerRecord) <= sizeof(timer_list), "timer record fits in timer_list");
static_assert(alignof(TimerRecord) <= alignof(timer_list), "timer record alignment");
static_assert(std::is_trivially_destructible_v<TimerRecord>, "timer storage is never destroyed");

// Firing order: due tick first, then the expiry asked for, then arming order. Two timers armed at
// tick 100 for 95 and 101 are both due at 101, and the one for 95 goes first. The timer pointer is
// not compared; the distinct seq keeps the set from treating two timers as duplicates.
struct Key {
    std::int64_t fires_at;
    std::int64_t expires_at;
    u64 seq;
    timer_list *timer;
    bool operator<(const Key &o) const {
        if (fires_at != o.fires_at)
            return fires_at < o.fires_at;
        if (expires_at != o.expires_at)
            return expires_at < o.expires_at;
        return seq < o.seq;
    }
};

// State shared by the module's calls and the run loop. mutex guards the queue, the spare nodes,
// the timer records and the running fields, while the atomics can be read without it. Arming puts
// a key in the queue, fire_due() takes it out and runs the handler with mutex released, and
// advance() and step() move the virtual clock to the next due tick. Those two take run_mutex first
// and mutex inside it.
struct Engine {
    std::mutex mutex;
    std::condition_variable handler_done;
    std::set<Key> queue;
    /* Nodes of keys taken out of the queue, for the next keys put in: a timer
     * re-armed every cycle, and the pending timers a restore puts back,
     * allocate nothing. At most kSpareNodes are kept. */
    std::vector<std::set<Key>::node_type> spare;
    u64 next_seq = 0;
    // Starts at 1 so that a freshly initialised record, whose gen is 0, cannot match.
    u64 gen = 1;
    // Used for comparison only. running_thread has a meaning only while this is non-null, since it
    // is not cleared after a handler.
    const timer_list *running = nullptr;
    std::thread::id running_thread;
    u64 fired = 0;

    std::atomic<Tick> virtual_now{0};
    // Points into clock_owner; null selects virtual_now.
    std::atomic<const std::function<Tick()> *> clock{nullptr};
    std::unique_ptr<std::function<Tick()>> clock_owner;
    std::atomic<EventSource *> source{nullptr};

    std::mutex run_mutex;                       /* one runner of the clock at a time */
    std::atomic<std::thread::id> runner_thread; /* that runner, while it runs */
};

Engine &engine() {
    static Engine e;
    return e;
}

// attach() calls this with the engine mutex held, so an installed clock function must not call
// back into anything that locks the engine.
Tick clock_now(Engine &e) {
    if (const auto *fn = e.clock.load(std::memory_order_acquire))
        return (*fn)();
    return e.virtual_now.load(std::memory_order_relaxed);
}

// Makes no check: the caller must have seen the magic, or have taken the timer from the queue.
TimerRecord *record(timer_list *t) {
    return std::launder(reinterpret_cast<TimerRecord *>(t));
}

/* The record of an initialised timer, or null after reporting the misuse.
 * Called with the engine mutex held. */
TimerRecord *checked(timer_list *t, const char *op) {
    if (t == nullptr)
        kernel_bug("%s on a null timer", op);
    if (t->opaque[0] != kTimerMagic) {
        // Zero or not changes only the wording of the report; the caller gets null either way.
        const bool zero =
            std::all_of(std::begin(t->opaque), std::end(t->opaque), [](u64 w) { return w == 0; });
        report_misuse(Misuse::UninitTimer, "%s on timer %p, %s", op, static_cast<void *>(t),
                      zero ? "which was never initialised" : "whose storage is corrupt");
        return nullptr;
    }
    return record(t);
}

// The generation test lets a reset disown all armed timers without touching module storage. A
// timer armed in generation 1 still has pending set after the engine moves to 2, yet counts as
// idle.
bool is_pending(const Engine &e, const TimerRecord *r) {
    return r->pending && r->gen == e.gen;
}

constexpr std::size_t kSpareNodes = 64;

void enqueue(Engine &e, const Key &key) {
    if (e.spare.empty()) {
        e.queue.insert(key);
        return;
    }
    std::set<Key>::node_type node = std::move(e.spare.back());
    e.spare.pop_back();
    // The key can be overwritten only because the node is outside the set; elements inside it are
    // const, as changing one would break the order.
    node.value() = key;
    e.queue.insert(std::move(node));
}

void dequeue(Engine &e, std::set<Key>::const_iterator at) {
    // extract() unlinks the node without freeing it. When the spare list is full, the node is
    // freed on return.
    std::set<Key>::node_type node = e.queue.extract(at);
    if (e.spare.size() < kSpareNodes) {
        // Reserving the full size once means the later push_backs do not reallocate.
        if (e.spare.capacity() == 0)
            e.spare.reserve(kSpareNodes);
        e.spare.push_back(std::move(node));
    }
}

void dequeue_all(Engine &e) {
    while (!e.queue.empty())
        dequeue(e, e.queue.begin());
}

// Finds the queue entry by rebuilding its key from the record, so fires_at, expires_at and seq
// must be unchanged since arming. Does nothing for a timer that is not pending.
void detach(Engine &e, timer_list *t, TimerRecord *r) {
    if (!is_pending(e, r))
        return;
    if (auto at = e.queue.find(Key{r->fires_at, r->expires_at, r->seq, t}); at != e.queue.end())
        dequeue(e, at);
    r->pending = 0;
}

// The timer must not be in the queue already: the key fields are overwritten here, and detach()
// could no longer find the old entry.
void attach(Engine &e, timer_list *t, TimerRecord *r) {
    const Tick now = clock_now(e);
    // The signed difference survives the 32-bit wrap: with jiffies at 0xFFFFFFFB, an expiry of 5
    // gives +10 and one of 0xFFFFFFF0 gives -11, already past.
    const s32 delta = static_cast<s32>(r->expires - jiffies_at(now));
    r->expires_at = static_cast<std::int64_t>(now) + delta;
    // An expiry now or in the past still waits for the next tick. Without this, a handler that
    // re-arms itself with an old expiry would keep fire_due() looping at the same tick.
    r->fires_at = std::max<std::int64_t>(r->expires_at, static_cast<std::int64_t>(now) + 1);
    r->seq = ++e.next_seq;
    r->gen = e.gen;
    r->pending = 1;
    enqueue(e, Key{r->fires_at, r->expires_at, r->seq, t});
}

/* Fire every timer due at `now`, handlers one at a time on this thread. */
std::size_t fire_due(Engine &e, Tick now) {
    std::size_t n = 0;
    for (;;) {
        timer_list *t;
        timer_fn_t fn;
        u32 data;
        const char *name;
        {
            // The queue head is looked up afresh each round, so a timer deleted by an earlier
            // handler does not fire.
            std::lock_guard lock(e.mutex);
            if (e.queue.empty() || e.queue.begin()->fires_at > static_cast<std::int64_t>(now))
                break;
            t = e.queue.begin()->timer;
            dequeue(e, e.queue.begin());
            TimerRecord *r = record(t);
            // Cleared before the handler runs, so the handler sees its timer as idle and may arm
            // it again.
            r->pending = 0;
            // Copied while locked: the handler runs unlocked and may re-initialise or release the
            // timer's storage. After this block t serves only as an address.
            fn = r->fn;
            data = r->data;
            name = r->name;
            e.running = t;
            e.running_thread = std::this_thread::get_id();
        }
        // Saved so that the caller's context comes back after the handler, whatever it was.
        const Context outer = current_context();
        detail::enter_context(Context{ContextKind::Timer, name, t, 0});
        if (fn != nullptr)
            fn(data);
        else
            report_misuse(Misuse::Timer, "timer %p fired without a handler",
                          static_cast<void *>(t));
        detail::leave_context(outer);
        {
            // running changes under the mutex before the notify, so a waiter in del_timer_sync()
            // cannot miss the end of the handler.
            std::lock_guard lock(e.mutex);
            e.running = nullptr;
            ++e.fired;
        }
        e.handler_done.notify_all();
        ++n;
        // Loaded again after each handler, as the handler may have changed the source.
        if (EventSource *src = e.source.load(std::memory_order_acquire))
            src->after_timer_handler();
    }
    return n;
}

// Has to run before RunnerScope is made: a handler calling advance() would otherwise lock
// run_mutex a second time on the same thread.
void require_virtual_clock(Engine &e, const char *op) {
    if (e.clock.load(std::memory_order_acquire) != nullptr)
        kernel_bug("%s with a clock source installed: time is not virtual", op);
    if (e.runner_thread.load() == std::this_thread::get_id())
        kernel_bug("%s called from inside a timer handler or event", op);
}

// Moves the clock to the earliest timer or event and serves that tick; the caller holds run_mutex.
// With a timer at 40, an event at 35 and a limit of 50, the first call stops at 35 and the second
// at 40. Returns false, leaving the clock alone, when nothing is due by the limit.
bool step_locked(Engine &e, Tick limit) {
    const Tick now = e.virtual_now.load(std::memory_order_relaxed);
    std::optional<Tick> next;
    {
        std::lock_guard lock(e.mutex);
        if (!e.queue.empty())
            next = static_cast<Tick>(std::max<std::int64_t>(e.queue.begin()->fires_at, 0));
    }
    EventSource *src = e.source.load(std::memory_order_acquire);
    if (src != nullptr) {
        if (auto ev = src->next_event())
            next = next ? std::min(*next, *ev) : *ev;
    }
    if (!next || *next > limit)
        return false;
    // An event source may name a tick already past; the clock stays where it is rather than going
    // back.
    const Tick at = std::max(*next, now);
    // Set before the handlers run, because attach() measures new expiries from this time.
    e.virtual_now.store(at, std::memory_order_relaxed);
    // Timers go before events that fall on the same tick.
    fire_due(e, at);
    if (src != nullptr)
        src->run_events(at);
    return true;
}

/* Marks this thread as the clock's runner for the duration of a run. */
class RunnerScope {
  public:
    explicit RunnerScope(Engine &e) : e_(e), lock_(e.run_mutex) {
        e_.runner_thread.store(std::this_thread::get_id());
    }
    // The body runs before lock_ is destroyed, so the id is cleared while run_mutex is still held
    // and cannot wipe out the next runner's.
    ~RunnerScope() { e_.runner_thread.store(std::thread::id()); }
    RunnerScope(const RunnerScope &) = delete;
    RunnerScope &operator=(const RunnerScope &) = delete;

  private:
    Engine &e_;
    std::lock_guard<std::mutex> lock_;
};

} // namespace

Tick now_ticks() {
    return clock_now(engine());
}
u32 now_jiffies() {
    return jiffies_at(now_ticks());
}

// Only the pointer is kept: the source must stay alive until it is replaced or removed with null.
void set_event_source(EventSource *source) {
    engine().source.store(source, std::memory_order_release);
}

// An empty function returns the engine to virtual time, which continues from the value it had.
void set_clock_source(std::function<Tick()> source) {
    Engine &e = engine();
    std::unique_ptr<std::function<Tick()>> next;
    if (source)
        next = std::make_unique<std::function<Tick()>>(std::move(source));
    // Repointed before the assignment below destroys the old function, so a later load cannot pick
    // up the dead one.
    e.clock.store(next.get(), std::memory_order_release);
    e.clock_owner = std::move(next);
}

void advance(Tick ticks) {
    Engine &e = engine();
    require_virtual_clock(e, "advance");
    RunnerScope scope(e);
    const Tick target = e.virtual_now.load(std::memory_order_relaxed) + ticks;
    // Timers armed by handlers along the way are served too if they fall within the target.
    while (step_locked(e, target)) {
    }
    // The last step may have stopped earlier: from 100, advance(50) with one timer at 120 still
    // ends at 150.
    e.virtual_now.store(target, std::memory_order_relaxed);
}

void run_until(u32 target) {
    // Unsigned subtraction carries the distance over the wrap: from 0xFFFFFFF0 to 0x10 is 32
    // ticks. The target has to lie ahead, since one already passed reads as nearly a full turn.
    advance(static_cast<u32>(target - now_jiffies()));
}

bool step(Tick limit) {
    Engine &e = engine();
    require_virtual_clock(e, "step");
    RunnerScope scope(e);
    return step_locked(e, limit);
}

std::size_t run_expired() {
    Engine &e = engine();
    // The time is read once, so timers that fall due while these handlers run wait for the next
    // call.
    return fire_due(e, clock_now(e));
}

// Listed in firing order, copied under the lock; the timer and name pointers still refer to the
// module's storage.
std::vector<PendingTimer> pending_timers() {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    std::vector<PendingTimer> out;
    out.reserve(e.queue.size());
    for (const Key &k : e.queue) {
        const TimerRecord *r = record(k.timer);
        out.push_back({k.timer, r->expires,
                       static_cast<Tick>(std::max<std::int64_t>(k.fires_at, 0)), r->fn, r->data,
                       r->name});
    }
    return out;
}

std::size_t pending_timer_count() {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    return e.queue.size();
}

std::optional<Tick> next_timer_tick() {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    if (e.queue.empty())
        return std::nullopt;
    return static_cast<Tick>(std::max<std::int64_t>(e.queue.begin()->fires_at, 0));
}

// Unlike the module's calls, this answers false for a null or foreign timer without reporting
// misuse.
bool timer_is_initialised(const timer_list *timer) {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    return timer != nullptr && timer->opaque[0] == kTimerMagic;
}

const char *timer_name(const timer_list *timer) {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    if (timer == nullptr || timer->opaque[0] != kTimerMagic)
        return nullptr;
    return record(const_cast<timer_list *>(timer))->name;
}

std::uint64_t timers_fired() {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    return e.fired;
}

// Returns the queue, counters and virtual time to their starting values. An installed clock or
// event source stays in place.
void reset_timers() {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    if (e.running != nullptr)
        kernel_bug("kernel reset while a timer handler runs");
    dequeue_all(e);
    ++e.gen; /* timers still marked pending in module storage are not any more */
    // Numbering can restart because the queue is empty, so no old key is left to collide with.
    e.next_seq = 0;
    e.fired = 0;
    e.virtual_now.store(0, std::memory_order_relaxed);
}

} // namespace host_kernel

/* ---- the module's calls ------------------------------------------------------ */
using namespace host_kernel;

u32 platform_jiffies(void) {
    return now_jiffies();
}

void init_timer_key(struct timer_list *timer, u32 flags, const char *name, void *) {
    if (timer == nullptr)
        kernel_bug("init_timer_key on a null timer");
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    if (timer->opaque[0] == kTimerMagic) {
        /* As the kernel: function, data and expiry survive a re-init. */
        TimerRecord *r = record(timer);
        if (is_pending(e, r)) {
            report_misuse(Misuse::Timer, "init_timer_key on pending timer %p",
                          static_cast<void *>(timer));
            detach(e, timer, r);
        }
        // Also clears a mark left over from an earlier generation, which detach() does not touch.
        r->pending = 0;
        r->flags = flags;
        r->name = name;
        return;
    }
    // The values follow the member order of TimerRecord. The name is kept as a pointer, so its
    // text must outlive the timer.
    new (timer) TimerRecord{kTimerMagic, nullptr, 0, 0, flags, 0, 0, 0, 0, 0, name};
}

void timer_set_function(struct timer_list *timer, timer_fn_t fn, u32 data) {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    TimerRecord *r = checked(timer, "timer_set_function");
    if (r == nullptr)
        return;
    if (is_pending(e, r))
        report_misuse(Misuse::Timer, "timer_set_function on pending timer %p",
                      static_cast<void *>(timer));
    // Stored even after the report. Neither field is part of the queue key, and fire_due() reads
    // them at firing, so a pending timer will run the new handler.
    r->fn = fn;
    r->data = data;
}

void timer_set_expires(struct timer_list *timer, u32 expires) {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    TimerRecord *r = checked(timer, "timer_set_expires");
    if (r == nullptr)
        return;
    if (is_pending(e, r))
        report_misuse(Misuse::Timer, "timer_set_expires on pending timer %p (use mod_timer)",
                      static_cast<void *>(timer));
    // On a pending timer this changes only the stored value; the queue entry keeps the firing tick
    // computed at arming.
    r->expires = expires;
}

u32 timer_expires(const struct timer_list *timer) {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    TimerRecord *r = checked(const_cast<timer_list *>(timer), "timer_expires");
    return r == nullptr ? 0 : r->expires;
}

u32 timer_data(const struct timer_list *timer) {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    TimerRecord *r = checked(const_cast<timer_list *>(timer), "timer_data");
    return r == nullptr ? 0 : r->data;
}

void add_timer(struct timer_list *timer) {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    TimerRecord *r = checked(timer, "add_timer");
    if (r == nullptr)
        return;
    if (is_pending(e, r)) {
        report_misuse(Misuse::Timer, "add_timer on pending timer %p", static_cast<void *>(timer));
        // Taken out first, then armed as new, so the timer has one queue entry and a later place
        // among equals.
        detach(e, timer, r);
    }
    attach(e, timer, r);
}

int mod_timer(struct timer_list *timer, u32 expires) {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    TimerRecord *r = checked(timer, "mod_timer");
    if (r == nullptr)
        return 0;
    const bool was_pending = is_pending(e, r);
    if (was_pending && r->expires == expires)
        return 1; /* the kernel's shortcut: nothing changes, not even the arming order */
    // Must come before attach(), which overwrites the fields that identify the old entry; a no-op
    // for an idle timer.
    detach(e, timer, r);
    r->expires = expires;
    attach(e, timer, r);
    return was_pending ? 1 : 0;
}

// Does not wait for a handler: a timer whose handler is running and has not re-armed it is no
// longer pending, and gives 0.
int del_timer(struct timer_list *timer) {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    TimerRecord *r = checked(timer, "del_timer");
    if (r == nullptr || !is_pending(e, r))
        return 0;
    detach(e, timer, r);
    return 1;
}

int del_timer_sync(struct timer_list *timer) {
    Engine &e = engine();
    std::unique_lock lock(e.mutex);
    TimerRecord *r = checked(timer, "del_timer_sync");
    if (r == nullptr)
        return 0;
    // Waiting here would never end, as the handler cannot finish while it waits for itself. The
    // call skips the wait and still takes back a re-armed timer.
    if (e.running == timer && e.running_thread == std::this_thread::get_id()) {
        report_misuse(Misuse::Timer, "del_timer_sync on timer %p from its own handler (deadlock)",
                      static_cast<void *>(timer));
    } else {
        detail::might_sleep("del_timer_sync (waits for a running handler)");
        if (e.running == timer)
            detail::hold_point(HoldAt::SyncWait);
        // wait() releases the mutex while it sleeps, which lets fire_due() lock it to clear
        // running.
        e.handler_done.wait(lock, [&] { return e.running != timer; });
    }
    /* Whatever the handler re-armed while we waited is taken back too. */
    const int was_pending = is_pending(e, r) ? 1 : 0;
    // The pending state returned was read after the wait, so it reflects a re-arming by the
    // handler, not the state at entry.
    detach(e, timer, r);
    return was_pending;
}

int timer_pending(const struct timer_list *timer) {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    TimerRecord *r = checked(const_cast<timer_list *>(timer), "timer_pending");
    return r != nullptr && is_pending(e, r) ? 1 : 0;
}

/* ---- snapshot (snapshot.cpp) -------------------------------------------------- */
namespace host_kernel::detail {

// Saves only the queue keys, counters and clock. Handler, data and expiry stay in the module's
// timer storage and are not part of the result.
TimerPart save_timers() {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    if (e.running != nullptr)
        throw std::logic_error("host kernel snapshot while a timer handler runs");
    if (e.clock.load(std::memory_order_acquire) != nullptr)
        throw std::logic_error("host kernel snapshot with a clock source installed");
    TimerPart part;
    for (const Key &k : e.queue)
        part.pending.push_back({k.fires_at, k.expires_at, k.seq, k.timer});
    part.next_seq = e.next_seq;
    part.fired = e.fired;
    part.now = e.virtual_now.load(std::memory_order_relaxed);
    return part;
}

// Including gen makes the mark differ after a reset or restore even when the counters happen to
// agree.
TimerMark timer_mark() {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    return {e.next_seq, e.fired, e.gen, e.virtual_now.load(std::memory_order_relaxed),
            e.queue.size()};
}

// The module's timer storage must already hold its saved contents, since handler and data are used
// as found there.
void restore_timers(const TimerPart &part) {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    if (e.running != nullptr)
        kernel_bug("kernel restore while a timer handler runs");
    if (e.clock.load(std::memory_order_acquire) != nullptr)
        throw std::logic_error("host kernel restore with a clock source installed");
    dequeue_all(e);
    // The generation moves on rather than back to a saved value, so marks made since the snapshot
    // cannot match again.
    ++e.gen; /* any other timer marked pending in its storage is not any more */
    for (const TimerPart::Pending &p : part.pending) {
        TimerRecord *r = record(p.timer);
        if (r->magic != kTimerMagic)
            kernel_bug("kernel restore: pending timer %p has lost its storage",
                       static_cast<void *>(p.timer));
        // The key fields are rewritten to match the queue entry, or detach() could not find it
        // later.
        r->fires_at = p.fires_at;
        r->expires_at = p.expires_at;
        r->seq = p.seq;
        r->gen = e.gen;
        r->pending = 1;
        enqueue(e, Key{p.fires_at, p.expires_at, p.seq, p.timer});
    }
    // Continues the saved numbering, so timers armed from now on sort after restored ones with
    // equal times.
    e.next_seq = part.next_seq;
    e.fired = part.fired;
    e.virtual_now.store(part.now, std::memory_order_relaxed);
}

} // namespace host_kernel::detail
