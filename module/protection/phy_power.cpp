/* phy_power.cpp - powering a LAN port's PHY down and up through the switch
 * hook, and the auto-negotiation restart five seconds after a power-up.
 * Every sequence here runs under det.port_lock. */
#include "detector/state.hpp"

/* LAN port to the switch's own port number. */
static u16 switch_port_of(u16 port) {
    if (READ_ONCE(g_port_reverse_kernel))
        return static_cast<u16>(READ_ONCE(det.itf_num) + 1 - port);
    return port;
}

static u16 phy_lookup(u16 switch_port) {
    return static_cast<u16>(switch_ask(SWITCH_REQ_PORT_TO_PHY, 0, switch_port, PHY_ADDR_UNKNOWN) &
                            0xFFFF);
}

static u32 mii_read_bmcr(u16 phy) {
    return switch_ask(SWITCH_REQ_MII_READ, phy, 0, MII_VALUE_UNKNOWN);
}

static void mii_write_bmcr(u16 phy, u32 value) {
    switch_ask(SWITCH_REQ_MII_WRITE, phy, value, 0);
}

/* Read the PHY's control register, then write it back with the bits of
 * clear cleared and those of set set. */
HOOK_SHARED static void bmcr_change(u16 phy, u32 clear, u32 set) {
    mii_write_bmcr(phy, (mii_read_bmcr(phy) & ~clear) | set);
}

/* Arm the restart for the PHY of a port just powered up. One timer serves a
 * burst of power-ups: its expiry follows the latest one, and it restarts
 * every PHY powered up while it was pending. Called under det.port_lock. */
static void arm_restart_AN(u16 port, u16 phy) {
    struct timer_list *timer = &det.restart_AN_ephy_timer;

    if (det.stopping)
        return; /* ports reopened at unload get no restart */
    if (!det.restart_AN_ephy_timer_ready || !timer_pending(timer)) {
        init_timer_key(timer, 0, nullptr, nullptr);
        timer_set_function(timer, restart_AN_ephy, phy);
        timer_set_expires(timer, jiffies + RESTART_AN_DELAY);
        add_timer(timer);
        det.restart_AN_ephy_timer_ready = 1;
    } else {
        mod_timer(timer, jiffies + RESTART_AN_DELAY);
    }
    if (port >= 1 && port <= MAX_LAN_PORTS) {
        det.restart_AN_phy[port - 1] = phy;
        det.restart_AN_ports |= static_cast<u8>(port_bit(port));
    }
}

/* The PHY behind a LAN port. */
static u16 port_phy(u16 port) {
    return phy_lookup(switch_port_of(port));
}

/* The power-up: lookup, read, write, and the restart timer. Apart from the
 * power-down that a returning probe runs, so that path keeps a small frame. */
__attribute__((noinline)) static void power_up(u16 port) {
    const u16 phy = port_phy(port);
    bmcr_change(phy, BMCR_PDOWN, 0);
    arm_restart_AN(port, phy);
}

/* Called under det.port_lock from close_lan_port (mode 0) and open_lan_port
 * (mode 1): lookup, read, write of the PHY's control register. */
void write_port_reg(u16 port, s32 mode) {
    if (mode == 1) {
        power_up(port);
        return;
    }
    bmcr_change(port_phy(port), 0, BMCR_PDOWN);
}

/* Out of line: one copy for the first PHY and the others. */
__attribute__((noinline)) static void restart_one(u16 phy) {
    bmcr_change(phy, 0, BMCR_ANRESTART);
}

/* timer context: restart timer expired; data holds the first PHY armed */
void restart_AN_ephy(u32 data) {
    unsigned long flags;
    spin_lock_irqsave(&det.port_lock, flags);

    u16 done[MAX_LAN_PORTS + 1];
    u32 ndone = 0;
    done[ndone++] = static_cast<u16>(data & 0xFFFF);
    restart_one(done[0]);

    const u8 ports = det.restart_AN_ports;
    det.restart_AN_ports = 0;
    for (u32 i = 0; i < MAX_LAN_PORTS; i++) {
        if (!(ports & (1u << i)))
            continue;
        const u16 phy = det.restart_AN_phy[i];
        bool seen = false;
        for (u32 j = 0; j < ndone; j++)
            seen = seen || done[j] == phy;
        if (seen)
            continue;
        done[ndone++] = phy;
        restart_one(phy);
    }

    spin_unlock_irqrestore(&det.port_lock, flags);
}
