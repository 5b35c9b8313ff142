// SPDX-License-Identifier: GPL-2.0
/* switch_ports.c - the switch hook __ORVA_HOOK on network devices: the port
 * lookup, MII reads and writes of each port's control register (Clause 22
 * BMCR), the shutdown notice; and the work item that carries the register
 * over to the device.
 *
 * The hook runs where nothing may sleep (receive and timer context, under
 * the detector's lock), so a request only touches the port's register here
 * and a work item applies it in process context:
 *  - a device with a PHY gets the value written to the PHY's BMCR through
 *    the PHY layer;
 *  - a device without one (veth and the like) emulates it: power-down takes
 *    the device administratively down, power-up brings it back up (only if
 *    it was this module that took it down, or someone tried to bring it up
 *    meanwhile). While the register says powered down the device cannot be
 *    brought up by anyone (ldk_switch_pre_up), so a device that was already
 *    down, or was deleted and made again, stays down as long as the port is
 *    shut.
 * From the detector's side a write takes effect at once: a port whose
 * register says powered down neither receives nor sends. Frames sent to a
 * port that was powered up wait until its device has caught up and its link
 * is up (at most LDK_LINK_WAIT_MS), as the recovery burst needs the link it
 * is sent to test. Restart-AN and reset are self-clearing: they never read
 * back as set.
 *
 * PHY addresses are this platform's own: LAN port p has address p - 1.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/netdevice.h>
#include <linux/phy.h>
#include <linux/rtnetlink.h>
#include <linux/skbuff.h>
#include <linux/workqueue.h>

#include "platform_internal.h"

DEFINE_SPINLOCK(ldk_reg_lock);

#define LDK_BMCR_DEFAULT (LDK_BMCR_ANENABLE | LDK_BMCR_FULLDPLX | LDK_BMCR_SPEED1000)
#define LDK_BMCR_SELF_CLEARING (LDK_BMCR_RESET | LDK_BMCR_ANRESTART)

/* How often a port waiting for its link is looked at again. */
#define LDK_LINK_POLL_MS 10

static void ldk_port_work_fn(struct work_struct *work);
static DECLARE_DELAYED_WORK(ldk_port_work, ldk_port_work_fn);

/* ---- requests (any context, never sleeps) ------------------------------------ */

static struct ldk_port *ldk_port_of_phy(u32 addr)
{
	return addr < ldk_port_count ? &ldk_ports[addr] : NULL;
}

/* Switch port number to PHY address, over the detector's port numbering. */
static int ldk_req_lookup(struct ldk_switch_request *req)
{
	const unsigned int ports = ldk_switch_port_count();
	const u32 switch_port = req->value;
	u32 lan_port;

	if (switch_port < 1 || switch_port > ports)
		return LDK_SWITCH_FAIL;
	lan_port = READ_ONCE(g_port_reverse_kernel) ? ports + 1 - switch_port : switch_port;
	if (lan_port > ldk_port_count)
		return LDK_SWITCH_FAIL; /* no device behind that port */
	req->phy_addr = lan_port - 1;
	return 0;
}

static int ldk_req_mii_read(struct ldk_switch_request *req)
{
	struct ldk_port *port = ldk_port_of_phy(req->phy_addr);

	if (!port || req->reg_num != LDK_MII_BMCR)
		return LDK_SWITCH_FAIL;
	req->value = READ_ONCE(port->bmcr);
	return 0;
}

static int ldk_req_mii_write(struct ldk_switch_request *req)
{
	struct ldk_port *port = ldk_port_of_phy(req->phy_addr);
	const u16 value = (u16)req->value;
	unsigned long flags;

	if (!port || req->reg_num != LDK_MII_BMCR)
		return LDK_SWITCH_FAIL;

	spin_lock_irqsave(&ldk_reg_lock, flags);
	/* A reset brings the register back to its defaults, powered up. */
	WRITE_ONCE(port->bmcr,
		   (value & LDK_BMCR_RESET) ? LDK_BMCR_DEFAULT : value & ~LDK_BMCR_SELF_CLEARING);
	port->bmcr_oneshot |= value & LDK_BMCR_SELF_CLEARING;
	spin_unlock_irqrestore(&ldk_reg_lock, flags);
	pr_debug("port %u control register written: %04x\n", port->number, value);

	mod_delayed_work(system_wq, &ldk_port_work, 0);
	return 0;
}

int __ORVA_HOOK(int hook_id, int sub_id, void *record)
{
	struct ldk_switch_request *req = record;

	BUILD_BUG_ON(sizeof(struct ldk_switch_request) != 36);
	BUILD_BUG_ON(offsetof(struct ldk_switch_request, phy_addr) != 8);
	BUILD_BUG_ON(offsetof(struct ldk_switch_request, reg_num) != 12);
	BUILD_BUG_ON(offsetof(struct ldk_switch_request, value) != 16);

	if (hook_id != LDK_SWITCH_HOOK_ID || sub_id != LDK_SWITCH_HOOK_SUB || !req)
		return LDK_SWITCH_FAIL;

	switch (req->cmd) {
	case LDK_REQ_PORT_TO_PHY:
		return ldk_req_lookup(req);
	case LDK_REQ_MII_READ:
		return ldk_req_mii_read(req);
	case LDK_REQ_MII_WRITE:
		return ldk_req_mii_write(req);
	case LDK_REQ_SHUTDOWN_NOTICE:
		pr_debug("shutdown notice\n");
		return 0;
	default:
		return LDK_SWITCH_FAIL;
	}
}

/* ---- what receive and transmit see ------------------------------------------------ */

bool ldk_port_powered_down(const struct ldk_port *port)
{
	return READ_ONCE(port->bmcr) & LDK_BMCR_PDOWN;
}

/* any context, under RCU holding skb->dev */
void ldk_port_xmit(struct ldk_port *port, struct sk_buff *skb)
{
	unsigned long flags;

	spin_lock_irqsave(&ldk_reg_lock, flags);
	if (port->bmcr & LDK_BMCR_PDOWN) {
		spin_unlock_irqrestore(&ldk_reg_lock, flags);
		kfree_skb(skb); /* the PHY is off */
		return;
	}
	if (port->hold) {
		/* powered up, the link not yet: the frame waits for it */
		if (skb_queue_len(&port->backlog) < LDK_BACKLOG_MAX) {
			__skb_queue_tail(&port->backlog, skb);
			skb = NULL;
		}
		spin_unlock_irqrestore(&ldk_reg_lock, flags);
		kfree_skb(skb); /* NULL when queued */
		return;
	}
	spin_unlock_irqrestore(&ldk_reg_lock, flags);
	dev_queue_xmit(skb);
}

/* ---- applying the register to the device (process context, RTNL) --------------------- */

/* The device follows the register: called on every pass of the work item,
 * it compares with the device as it is now, not with what an earlier pass
 * did, so a power-up that could not be applied (the port shut again in the
 * meantime, its device then refused by ldk_switch_pre_up) is tried again on
 * the next pass rather than taken as done. */
static void ldk_emulated_power(struct ldk_port *port, struct net_device *dev, bool down)
{
	int err;

	if (down) {
		if (!(dev->flags & IFF_UP))
			return; /* down already: by us, or by someone else (theirs to bring up) */
		err = dev_change_flags(dev, dev->flags & ~IFF_UP, NULL);
		if (err) {
			pr_err("port %u (%s): cannot take the device down: %d\n", port->number,
			       dev->name, err);
			return;
		}
		port->we_downed = true;
		pr_info("port %u (%s) powered down\n", port->number, dev->name);
		return;
	}
	if (!port->we_downed)
		return;
	if (dev->flags & IFF_UP) {
		port->we_downed = false; /* up already */
		return;
	}
	port->up_refused = false;
	err = dev_change_flags(dev, dev->flags | IFF_UP, NULL);
	if (!err) {
		port->we_downed = false;
		pr_info("port %u (%s) powered up\n", port->number, dev->name);
	} else if (!port->up_refused) {
		port->we_downed = false;
		pr_err("port %u (%s): cannot bring the device up: %d\n", port->number, dev->name,
		       err);
	}
	/* else refused by ldk_switch_pre_up, the port shut again meanwhile
	 * (and maybe reopened since, which queued the next pass): still ours
	 * to bring up */
}

/* under RTNL, before a port's device is brought up by anyone. An emulated
 * PHY that is powered down keeps its device down: the request is refused,
 * and remembered, so that the port's power-up brings the device up. */
int ldk_switch_pre_up(struct ldk_port *port, struct net_device *dev)
{
	if (port->has_phy || !ldk_port_powered_down(port))
		return 0;
	port->we_downed = true;
	port->up_refused = true;
	pr_info_ratelimited(
		"port %u (%s) is shut by loop protection: it stays down until the port reopens\n",
		port->number, dev->name);
	return -EBUSY;
}

static void ldk_phy_write(struct ldk_port *port, struct net_device *dev, u16 value)
{
	int err;

	if (!dev->phydev)
		return;
	err = phy_write(dev->phydev, MII_BMCR, value);
	if (err)
		pr_err("port %u (%s): PHY write failed: %d\n", port->number, dev->name, err);
}

/* Frames held for the port go out, or are dropped if it is powered down
 * again; with wait, only once the link is up or the wait is over. Returns
 * true while it still waits. */
static bool ldk_port_release(struct ldk_port *port, struct net_device *dev, bool wait)
{
	struct sk_buff_head ready;
	struct sk_buff *skb;
	unsigned long flags;
	bool down;

	if (wait && !netif_oper_up(dev) && time_before(jiffies, port->link_deadline))
		return true;

	__skb_queue_head_init(&ready);
	spin_lock_irqsave(&ldk_reg_lock, flags);
	down = port->bmcr & LDK_BMCR_PDOWN;
	port->hold = down;
	skb_queue_splice_init(&port->backlog, &ready);
	spin_unlock_irqrestore(&ldk_reg_lock, flags);

	while ((skb = __skb_dequeue(&ready))) {
		if (down)
			kfree_skb(skb);
		else
			dev_queue_xmit(skb);
	}
	return false;
}

/* Returns true while the port waits for its link. */
static bool ldk_port_apply(struct ldk_port *port)
{
	struct net_device *dev = rtnl_dereference(port->dev);
	unsigned long flags;
	u16 bmcr, oneshot;
	bool down, holding;

	if (!dev)
		return false;

	spin_lock_irqsave(&ldk_reg_lock, flags);
	bmcr = port->bmcr;
	oneshot = port->bmcr_oneshot;
	port->bmcr_oneshot = 0;
	if (bmcr & LDK_BMCR_PDOWN)
		port->hold = true;
	holding = port->hold;
	spin_unlock_irqrestore(&ldk_reg_lock, flags);
	down = bmcr & LDK_BMCR_PDOWN;

	if (port->has_phy) {
		if (bmcr != port->phy_applied || oneshot)
			ldk_phy_write(port, dev, bmcr | oneshot);
		port->phy_applied = bmcr;
		if (down != port->applied_down)
			pr_info("port %u (%s) PHY powered %s\n", port->number, dev->name,
				down ? "down" : "up");
	} else {
		ldk_emulated_power(port, dev, down);
		if (oneshot & LDK_BMCR_ANRESTART)
			pr_debug("port %u (%s) auto-negotiation restart\n", port->number,
				 dev->name);
	}
	if (port->applied_down && !down)
		port->link_deadline = jiffies + msecs_to_jiffies(LDK_LINK_WAIT_MS);
	port->applied_down = down;

	if (!holding)
		return false;
	return ldk_port_release(port, dev, !down);
}

static void ldk_port_work_fn(struct work_struct *work)
{
	bool waiting = false;
	unsigned int i;

	rtnl_lock();
	for (i = 0; i < ldk_port_count; i++)
		waiting |= ldk_port_apply(&ldk_ports[i]);
	rtnl_unlock();
	/* Look again soon, unless a register write has queued a pass already
	 * (queue, not mod: that pass must not be put off). */
	if (waiting)
		queue_delayed_work(system_wq, &ldk_port_work, msecs_to_jiffies(LDK_LINK_POLL_MS));
}

/* ---- binding (process context, RTNL) ------------------------------------------------------ */

/* A device is bound to its port. The register keeps what the detector last
 * wrote (the port may have been shut before this device appeared); the first
 * binding starts it from the PHY's own value or the emulation's defaults,
 * powered up: the detector has shut nothing yet. */
void ldk_switch_init_port(struct ldk_port *port, struct net_device *dev)
{
	unsigned long flags;
	bool shut;
	int phy_bmcr = -1;

	if (dev->phydev)
		phy_bmcr = phy_read(dev->phydev, MII_BMCR);
	port->has_phy = phy_bmcr >= 0;
	port->applied_down = false;
	port->we_downed = false;

	spin_lock_irqsave(&ldk_reg_lock, flags);
	if (!port->reg_ready) {
		port->bmcr = port->has_phy
				     ? (u16)phy_bmcr & ~(LDK_BMCR_SELF_CLEARING | LDK_BMCR_PDOWN)
				     : LDK_BMCR_DEFAULT;
		port->reg_ready = true;
	}
	port->phy_applied = port->has_phy ? (u16)phy_bmcr : port->bmcr;
	shut = port->bmcr & LDK_BMCR_PDOWN;
	port->hold = shut;
	spin_unlock_irqrestore(&ldk_reg_lock, flags);

	if (shut)
		mod_delayed_work(system_wq, &ldk_port_work, 0);
}

/* The port's device went away: nothing of it is left to restore. */
void ldk_switch_port_gone(struct ldk_port *port)
{
	struct sk_buff_head dropped;
	unsigned long flags;

	__skb_queue_head_init(&dropped);
	spin_lock_irqsave(&ldk_reg_lock, flags);
	port->hold = false;
	skb_queue_splice_init(&port->backlog, &dropped);
	spin_unlock_irqrestore(&ldk_reg_lock, flags);
	port->applied_down = false;
	port->we_downed = false;
	__skb_queue_purge(&dropped);
}

/* process context, no RTNL held, once nothing writes the registers any more
 * (the detector has stopped): every register write so far has reached its
 * device when this returns (frames may still wait for a link). Not a flush
 * of the work item: a pass that re-arms itself to wait for a link moves the
 * pending pass to a timer, under the flush, and the flush then returns with
 * the last writes not applied. So the work item is stopped and one last
 * pass made here. */
void ldk_switch_flush(void)
{
	unsigned int i;

	cancel_delayed_work_sync(&ldk_port_work);
	rtnl_lock();
	for (i = 0; i < ldk_port_count; i++)
		ldk_port_apply(&ldk_ports[i]);
	rtnl_unlock();
}

/* process context, after every port was released: nothing runs any more. */
void ldk_switch_exit(void)
{
	cancel_delayed_work_sync(&ldk_port_work);
}
