/* port_control.cpp - shutting ports on a loop, reopening them, and the
 * recovery timer that reopens every shut port when its period ends.
 * lan_port_stats and port_status change together, under det.port_lock. */
#include "detector/state.hpp"

static void send_shutdown_notice(void) {
    switch_request req;
    memset(&req, 0, sizeof(req));
    req.cmd = SWITCH_REQ_SHUTDOWN_NOTICE;
    __ORVA_HOOK(SWITCH_HOOK_ID, SWITCH_HOOK_SUB, &req);
}

static bool valid_port(u8 port) {
    return port >= 1 && port <= MAX_LAN_PORTS;
}

/* receive context (classifier) or process context (operate_lanport) */
void close_lan_port(u8 port) {
    if (!valid_port(port))
        return;
    const u8 bit = static_cast<u8>(port_bit(port));

    unsigned long flags;
    spin_lock_irqsave(&det.port_lock, flags);
    if (det.stopping) {
        spin_unlock_irqrestore(&det.port_lock, flags);
        return;
    }
    const u8 stats = READ_ONCE(det.lan_port_stats);
    if (!(stats & bit)) {
        WRITE_ONCE(det.lan_port_stats, stats | bit);
        write_port_reg(port, 0);
        send_shutdown_notice();
        mod_timer(&det.loop_cancel_timer, jiffies + READ_ONCE(det.LoopCancelPeriod) * HZ - HZ);
    }
    WRITE_ONCE(det.port_status[port - 1], '1');
    spin_unlock_irqrestore(&det.port_lock, flags);
}

/* timer context (recovery), process context (operate_lanport, unload).
 * Returns 1 when the port had been shut by us and is powered up again. */
s32 open_lan_port(u8 port) {
    if (!valid_port(port))
        return 0;
    const u8 bit = static_cast<u8>(port_bit(port));
    s32 reopened = 0;

    unsigned long flags;
    spin_lock_irqsave(&det.port_lock, flags);
    const u8 stats = READ_ONCE(det.lan_port_stats);
    if (stats & bit) {
        WRITE_ONCE(det.lan_port_stats, stats & ~bit);
        write_port_reg(port, 1);
        WRITE_ONCE(det.port_status[port - 1], '0');
        reopened = 1;
    }
    const layout_view layout = current_layout();
    if (port <= layout.type_ports)
        WRITE_ONCE(layout.loop_type[port - 1], '0');
    spin_unlock_irqrestore(&det.port_lock, flags);
    return reopened;
}

/* One of the module's listed port operations, though nothing calls it: not
 * the module, and no platform today. It marks a port in port_status. */
void modify_port_status(u8 port, char c) {
    if (valid_port(port))
        WRITE_ONCE(det.port_status[port - 1], c);
}

/* Operator edition: a port put to sleep by hand stays shut. */
static bool port_asleep(s32 port) {
    if (!READ_ONCE(ZORSUPPORT_VESKO_VAL))
        return false;
    /* The default layout keeps five sleep states; a sixth port has none and
     * is reopened like any awake port. */
    const layout_view layout = current_layout();
    return static_cast<u32>(port) <= layout.flag_ports && READ_ONCE(layout.sleep[port - 1]) == 0;
}

/* The tagged burst always covers ports 2, 3 and 4, then port 1. */
static const s32 tagged_burst_last_port = 4;

static void send_recovery_burst(void) {
    if (READ_ONCE(det.vlan_entry_len) == 0) {
        struct sk_buff *f = alloc_detect_skb(1, nullptr);
        if (f)
            send_frame_set(f, &det.itf_num);
        return;
    }
    for (s32 i = 0; i < READ_ONCE(det.vlan_entry_len) && i < VLAN_ENTRIES_MAX; i++) {
        struct sk_buff *f = alloc_detect_skb(1, &det.vlan_entries[i]);
        if (f)
            send_frame_set(f, &tagged_burst_last_port);
    }
}

/* timer context: the recovery period has run out */
void send_cancel_detect_packet(u32 data) {
    (void)data;
    bool reopened = false;

    for (s32 p = 1; p <= READ_ONCE(det.itf_num); p++) {
        if (port_asleep(p))
            continue;
        if (open_lan_port(static_cast<u8>(p)) == 1)
            reopened = true;
    }

    if (!reopened) {
        /* A timer armed while we ran belongs to a port shut meanwhile: that
         * port needs its recovery, so only an idle set of ports drops it. */
        unsigned long flags;
        spin_lock_irqsave(&det.port_lock, flags);
        if (timer_pending(&det.loop_cancel_timer) && READ_ONCE(det.lan_port_stats) == 0)
            del_timer(&det.loop_cancel_timer);
        spin_unlock_irqrestore(&det.port_lock, flags);
        return;
    }
    send_recovery_burst(); /* nothing when vlan_entry_len is negative */
}
