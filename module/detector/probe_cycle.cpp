/* probe_cycle.cpp - the probe timer: one frame set per cycle (or per VLAN
 * entry), then the re-arm; and switching the timer on and off. */
#include "detector/state.hpp"

/* The frame set of a freshly built port-1 frame f: the single-port profile
 * sends f alone, the others its copies for ports 2..itf_num first. */
static void send_cycle_frames(struct sk_buff *f) {
    if (hw_profile_query() == HW_PROFILE_SINGLE_PORT)
        macSend(MACSEND_SELECTOR, f);
    else
        send_frame_set(f, &det.itf_num);
}

/* timer context: probe timer expired */
void send_detect_packet(u32 data) {
    (void)data;
    const s32 entries = READ_ONCE(det.vlan_entry_len);

    if (entries == 0) {
        struct sk_buff *f = alloc_detect_skb(1, nullptr);
        if (f)
            send_cycle_frames(f);
    } else if (entries > 0) {
        for (s32 i = 0; i < READ_ONCE(det.vlan_entry_len) && i < VLAN_ENTRIES_MAX; i++) {
            struct sk_buff *f = alloc_detect_skb(1, &det.vlan_entries[i]);
            if (f)
                send_cycle_frames(f);
        }
    }

    /* Under the lock so that start_detect's test-and-add sees this re-arm. */
    unsigned long flags;
    spin_lock_irqsave(&det.port_lock, flags);
    if (!det.stopping)
        mod_timer(&det.loop_detect_timer, jiffies + READ_ONCE(det.LoopExistPeriod) * HZ);
    spin_unlock_irqrestore(&det.port_lock, flags);
}

/* Add a stopped timer at the expiry it holds if that moment lies within the
 * next `period` ticks. Otherwise the moment has passed, or it only looks
 * ahead because the timer stayed stopped for more than 2^31 ticks and the
 * 32-bit tick counter wrapped past it: the timer runs at the next tick.
 * Every re-add at a stored expiry goes through here. */
static void add_timer_at_stored_expiry(struct timer_list *timer, u32 period) {
    const u32 now = jiffies;
    if (timer_expires(timer) - now > period)
        timer_set_expires(timer, now); /* already due: fires at the next tick */
    add_timer(timer);
}

/* process context: follow LoopbackEnable */
void start_detect(void) {
    if (READ_ONCE(det.LoopbackEnable) != 1) {
        del_timer_sync(&det.loop_detect_timer);
        return;
    }

    unsigned long flags;
    spin_lock_irqsave(&det.port_lock, flags);
    if (!det.stopping) {
        if (timer_pending(&det.loop_detect_timer))
            mod_timer(&det.loop_detect_timer, jiffies + HZ);
        else
            add_timer_at_stored_expiry(&det.loop_detect_timer, READ_ONCE(det.LoopExistPeriod) * HZ);
    }
    spin_unlock_irqrestore(&det.port_lock, flags);
}
