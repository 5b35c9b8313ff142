/* port_control.cpp - shutting ports on a loop, reopening them, and the
 * recovery timer that reopens every shut port when its period ends.
 * lan_port_stats and port_status change together, under det.port_lock. */
#include "detector/state.hpp"

/* Every context; takes det.port_lock. Reopen a port, or reopen it unless it
 * is asleep (recovery); with hand, also store its sleep state in the same
 * locked step (port_step, state.hpp). 1 when the port had been shut by us
 * and is powered up again. */
static s32 reopen_port(u8 port, bool recovery, const layout_view *hand, u8 sleep) {
    return port_step(port, recovery ? PORT_RECOVER : PORT_REOPEN, hand, sleep);
}

/* timer context (recovery), process context (operate_lanport, unload).
 * Returns 1 when the port had been shut by us and is powered up again. */
s32 open_lan_port(u8 port) {
    return reopen_port(port, false, nullptr, 0);
}

/* timer context: the recovery period has run out */
void send_cancel_detect_packet(u32 data) {
    (void)data;
    s32 reopened = 0; /* each step answers 1 or 0 */

    for (s32 p = 1; p <= READ_ONCE(det.itf_num) && p <= MAX_LAN_PORTS; p++)
        reopened |= reopen_port(static_cast<u8>(p), true, nullptr, 0);

    if (!reopened) {
        /* A timer armed while we ran belongs to a port shut meanwhile: that
         * port needs its recovery, so only an idle set of ports drops it. */
        timer_step(CYCLE_RECOVERY, TIMER_DROP_IF_IDLE);
        return;
    }
    send_probe_sets(true); /* nothing when vlan_entry_len is negative */
}
