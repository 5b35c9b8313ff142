/* timers.hpp - the host kernel's tick clock and timer engine, host side.
 *
 * Time is counted in ticks since the last reset (Tick, 64 bits, never wraps);
 * the module sees jiffies = INITIAL_JIFFIES + ticks, 32 bits wide, so every
 * run crosses the wrap five minutes after boot. A u32 expiry handed in by the
 * module is read wrap-safely against the current jiffies: up to 2^31 - 1
 * ticks ahead, anything else is in the past (as on the 32-bit gateway).
 *
 * Firing rules, as the kernel's timer tick:
 *  - a timer fires at its expiry, or at the next tick when that is already
 *    reached at arming time (an expiry of "now" fires at now + 1);
 *  - timers due at the same tick fire in expiry order, then in arming order;
 *  - the handler runs in timer context (context.hpp), with the timer no
 *    longer pending and no host-kernel lock held, so it may re-arm itself or any timer, and other
 * threads may call del_timer_sync meanwhile (which waits for it and takes back a re-arm).
 *
 * The clock is virtual unless a clock source is installed: then advance() and
 * run_until() move it, jumping from one event to the next, so a simulated day
 * costs only the events in it. An EventSource lets the embedding interleave
 * its own events (frames, LAN hosts) with the timers: at each tick the due
 * timers fire first, then the source's events, and the source hears after
 * every timer handler (to deliver what the handler sent).
 */
#pragma once

#include "platform.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace host_kernel {

using Tick = std::uint64_t;

constexpr u32 INITIAL_JIFFIES = 0u - 300u * HZ; /* five minutes before the wrap */

/* Wrap-safe comparisons of two jiffies values. */
constexpr bool time_after(u32 a, u32 b) {
    return static_cast<s32>(b - a) < 0;
}
constexpr bool time_before(u32 a, u32 b) {
    return time_after(b, a);
}
constexpr bool time_after_eq(u32 a, u32 b) {
    return static_cast<s32>(a - b) >= 0;
}
constexpr bool time_before_eq(u32 a, u32 b) {
    return time_after_eq(b, a);
}

Tick now_ticks();
u32 now_jiffies();
constexpr u32 jiffies_at(Tick t) {
    return INITIAL_JIFFIES + static_cast<u32>(t);
}

/* ---- embedding hooks ------------------------------------------------------ */
class EventSource {
  public:
    virtual ~EventSource() = default;
    /* Earliest tick at which the source has something to do, if any. */
    virtual std::optional<Tick> next_event() = 0;
    /* Run everything that is due at or before `now`. */
    virtual void run_events(Tick now) = 0;
    /* Called on the running thread after each timer handler returns. */
    virtual void after_timer_handler() {}
};
void set_event_source(EventSource *source); /* null: none */

/* A clock source other than the virtual one (a user-space backend on real
 * time): returns ticks since reset. Null restores the virtual clock. With a
 * clock source, run_expired() fires what is due; advance() is refused. */
void set_clock_source(std::function<Tick()> source);

/* ---- running the virtual clock ------------------------------------------- */
/* Move the clock `ticks` ahead, firing every timer and event due up to then. */
void advance(Tick ticks);
/* Advance until jiffies equals `target` (at most 2^32 - 1 ticks ahead). */
void run_until(u32 target);
/* Run the next instant that has a due timer or event, if it is not later than
 * `limit` (absolute tick); the clock stays there. False if there is none. */
bool step(Tick limit);
/* Fire every timer due at the current clock (any clock source). */
std::size_t run_expired();

/* ---- looking at timers ----------------------------------------------------- */
struct PendingTimer {
    const struct timer_list *timer;
    u32 expires;
    Tick fires_at;
    timer_fn_t fn;
    u32 data;
    const char *name; /* as given to init_timer_key; null when none */
};
/* In firing order. */
std::vector<PendingTimer> pending_timers();
std::size_t pending_timer_count(); /* pending_timers().size(), without the copy */
std::optional<Tick> next_timer_tick();
bool timer_is_initialised(const struct timer_list *timer);
/* The name given to init_timer_key (the string must outlive the timer, as in
 * the kernel); null when none or not initialised. */
const char *timer_name(const struct timer_list *timer);
std::uint64_t timers_fired();

/* Drops every pending timer and sets the clock back to 0. */
void reset_timers();

} // namespace host_kernel
