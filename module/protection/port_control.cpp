/* port_control.cpp - shutting ports on a loop, reopening them, and the
 * recovery timer that reopens every shut port when its period ends.
 * lan_port_stats and port_status change together, under det.port_lock. */
#include "detector/state.hpp"

/* The reopening step; called with det.port_lock held. 1 when the port had
 * been shut by us and is powered up again. */
static s32 open_locked(u8 port) {
    const u8 bit = static_cast<u8>(port_bit(port));
    s32 reopened = 0;
    const u8 stats = READ_ONCE(det.lan_port_stats);
    if (stats & bit) {
        WRITE_ONCE(det.lan_port_stats, stats & ~bit);
        write_port_reg(port, 1);
        WRITE_ONCE(det.port_status[port - 1], '0');
        reopened = 1;
    }
    const layout_view &layout = current_layout();
    if (port <= layout.type_ports)
        WRITE_ONCE(layout.loop_type[port - 1], '0');
    return reopened;
}

/* Operator edition: a port put to sleep by hand stays shut. Read under
 * det.port_lock, where the sleep state changes together with the port. */
static bool port_asleep(s32 port) {
    if (!READ_ONCE(ZORSUPPORT_VESKO_VAL))
        return false;
    /* The default layout keeps five sleep states; a sixth port has none and
     * is reopened like any awake port. */
    const layout_view &layout = current_layout();
    return static_cast<u32>(port) <= layout.flag_ports && READ_ONCE(layout.sleep[port - 1]) == 0;
}

/* Every context; takes det.port_lock. One locked step on a port: reopen it,
 * or reopen it unless it is asleep (recovery); with hand, also store its
 * sleep state, so that a recovery cycle sees either the port awake and open
 * or asleep and shut (shut_port, state.hpp, is the same step for a
 * shutdown). 1 when the port had been shut by us and is powered up again. */
static s32 reopen_port(u8 port, bool recovery, const layout_view *hand, u8 sleep) {
    if (!valid_port(port))
        return 0;
    s32 reopened = 0;
    unsigned long flags;
    spin_lock_irqsave(&det.port_lock, flags);
    if (!recovery || !port_asleep(port))
        reopened = open_locked(port);
    store_sleep_locked(port, hand, sleep);
    spin_unlock_irqrestore(&det.port_lock, flags);
    return reopened;
}

/* timer context (recovery), process context (operate_lanport, unload).
 * Returns 1 when the port had been shut by us and is powered up again. */
s32 open_lan_port(u8 port) {
    return reopen_port(port, false, nullptr, 0);
}

/* process context (operate_lanport): open (value 1) or close (value 0) a
 * port by hand and store its sleep state in the same locked step. */
void set_lan_port_by_hand(u8 port, s32 value, const layout_view &layout) {
    if (value == 1)
        reopen_port(port, false, &layout, static_cast<u8>(value));
    else
        shut_port(port, &layout, static_cast<u8>(value));
}

/* One of the module's listed port operations, though nothing calls it: not
 * the module, and no platform today. It marks a port in port_status. */
void modify_port_status(u8 port, char c) {
    if (valid_port(port))
        WRITE_ONCE(det.port_status[port - 1], c);
}

/* timer context: the recovery period has run out */
void send_cancel_detect_packet(u32 data) {
    (void)data;
    bool reopened = false;

    for (s32 p = 1; p <= READ_ONCE(det.itf_num) && p <= MAX_LAN_PORTS; p++)
        if (reopen_port(static_cast<u8>(p), true, nullptr, 0) == 1)
            reopened = true;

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
    send_probe_sets(true); /* nothing when vlan_entry_len is negative */
}
