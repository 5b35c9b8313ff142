/* probe_cycle.cpp - the probe timer: one frame set per cycle (or per VLAN
 * entry), then the re-arm; and switching the timer on and off. */
#include "detector/state.hpp"

/* timer context: hand over copies of f for ports 2..*last_port (re-read
 * after each port), then f itself, which every copy was taken from. */
static void send_frame_set(struct sk_buff *f, const s32 *last_port) {
    for (s32 p = 2; p <= READ_ONCE(*last_port); p++) {
        struct sk_buff *copy = copy_detect_skb(f, static_cast<u8>(p));
        if (copy)
            macSend(MACSEND_SELECTOR, copy);
    }
    macSend(MACSEND_SELECTOR, f);
}

/* The last port of a frame set: the tagged recovery burst always covers
 * ports 2, 3 and 4, then port 1; port 1 alone has no copies. */
static const s32 tagged_burst_last_port = 4;
static const s32 port_1_only = 1;

/* The frame set of a freshly built port-1 frame f. In the probe cycle the
 * single-port profile sends f alone; otherwise its copies for ports
 * 2..*last_port go first. */
static void send_probe_set(struct sk_buff *f, bool burst, const s32 *last_port) {
    if (!burst && hw_profile_query() == HW_PROFILE_SINGLE_PORT)
        last_port = &port_1_only;
    send_frame_set(f, last_port);
}

/* timer context: the frame sets of a probe cycle, or of the recovery burst
 * (burst): one untagged, or one per VLAN entry. The cycle sends nothing when
 * vlan_entry_len is negative at its first read; the burst reads it again in
 * its loop test, which a negative length fails as well. */
void send_probe_sets(bool burst) {
    const s32 entries = READ_ONCE(det.vlan_entry_len);
    if (entries < 0 && !burst)
        return;
    /* untagged: the one pass i == 0; tagged: while entries remain, re-read */
    const bool tagged = entries != 0;
    const s32 *last_port = burst && tagged ? &tagged_burst_last_port : &det.itf_num;
    for (s32 i = 0; tagged ? i < READ_ONCE(det.vlan_entry_len) && i < VLAN_ENTRIES_MAX : i == 0;
         i++) {
        struct sk_buff *f = alloc_detect_skb(1, tagged ? &det.vlan_entries[i] : nullptr);
        if (f)
            send_probe_set(f, burst, last_port);
    }
}

/* timer context: probe timer expired */
void send_detect_packet(u32 data) {
    (void)data;
    send_probe_sets(false);
    /* Under the lock so that start_detect's test-and-add sees this re-arm. */
    timer_step(CYCLE_PROBE, TIMER_REARM);
}

/* Add a stopped timer at the expiry it holds if that moment lies within
 * `period` ticks after now (the tick count read under the lock). Otherwise
 * the moment has passed, or it only looks ahead because the timer stayed
 * stopped for more than 2^31 ticks and the 32-bit tick counter wrapped past
 * it: the timer runs at the next tick. Every re-add at a stored expiry goes
 * through here. */
static void add_timer_at_stored_expiry(struct timer_list *timer, u32 now, u32 period) {
    if (timer_expires(timer) - now > period)
        timer_set_expires(timer, now); /* already due: fires at the next tick */
    add_timer(timer);
}

/* Takes det.port_lock; nothing while unloading. The cycle's timer and its
 * period: loop_detect_timer and LoopExistPeriod (CYCLE_PROBE), or
 * loop_cancel_timer and LoopCancelPeriod (CYCLE_RECOVERY). TIMER_REARM, and
 * TIMER_REARM_IF_PENDING for a pending timer: the timer goes off its period
 * (read now) from now. TIMER_START: a pending timer goes off in a second, a
 * stopped one is added at the expiry it holds (within its period).
 * TIMER_DROP_IF_IDLE, unloading or not: a pending timer is deleted while no
 * port is shut by us. */
void timer_step(cycle_index cycle, timer_step_kind kind) {
    struct timer_list *timer = &det.loop_detect_timer + cycle;
    const u32 *period = &det.LoopExistPeriod + cycle;
    unsigned long flags;
    spin_lock_irqsave(&det.port_lock, flags);
    if (kind == TIMER_DROP_IF_IDLE) {
        if (timer_pending(timer) && READ_ONCE(det.lan_port_stats) == 0)
            del_timer(timer);
    } else if (!det.stopping) {
        /* a pending timer (any timer, for TIMER_REARM) goes off in a second
         * to start with, else in its period; both count from one read of
         * the tick counter */
        const u32 now = jiffies;
        if (kind == TIMER_REARM || timer_pending(timer))
            mod_timer(timer, now + (kind == TIMER_START ? 1 : READ_ONCE(*period)) * HZ);
        else if (kind == TIMER_START)
            add_timer_at_stored_expiry(timer, now, READ_ONCE(*period) * HZ);
    }
    spin_unlock_irqrestore(&det.port_lock, flags);
}

/* process context: follow LoopbackEnable */
void start_detect(void) {
    if (READ_ONCE(det.LoopbackEnable) != 1)
        del_timer_sync(&det.loop_detect_timer);
    else
        timer_step(CYCLE_PROBE, TIMER_START);
}
