// SPDX-License-Identifier: GPL-2.0
/* port_devices.c - the LAN ports as network devices: binding each port to
 * the device of its name (in the initial network namespace), the receive
 * handler that feeds the detector's hook, and the driver transmit macSend.
 *
 * Binding follows the devices: a port whose device is unregistered (or
 * moved to another namespace) is released at once and bound again when a
 * device of that name appears. All binding changes run under RTNL.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/etherdevice.h>
#include <linux/if_arp.h>
#include <linux/if_vlan.h>
#include <linux/netdevice.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/net_namespace.h>

#include "platform_internal.h"

struct ldk_port ldk_ports[LDK_MAX_PORTS];
unsigned int ldk_port_count;

/* Longest frame the hook is shown when the kernel holds it in pieces or with
 * its VLAN tag taken out: a probe is far shorter, longer frames pass by. */
#define LDK_HOOK_VIEW_MAX 256

/* ---- receive ----------------------------------------------------------------- */

static u32 ldk_ingress_marker(const struct ldk_port *port)
{
	return LDK_INGRESS_MARKER_BASE + LDK_INGRESS_MARKER_STEP * (port->number - 1);
}

/* Control-block words 0 and 1 as the detector sees them on a received frame:
 * the ingress marker and a clear flag word. */
static void ldk_mark_ingress(struct sk_buff *skb, const struct ldk_port *port)
{
	const u32 words[2] = { ldk_ingress_marker(port), 0 };

	memcpy(skb->cb, words, sizeof(words));
}

/* receive context. The kernel took the 802.1Q tag out of the frame; the
 * hook is shown a copy with the tag back in place, as it was on the wire. */
static rx_handler_result_t ldk_rx_tagged(struct sk_buff *skb, const struct ldk_port *port,
					 ldk_rcv_hook_t hook)
{
	struct sk_buff *view;

	if (skb->len + ETH_HLEN + VLAN_HLEN > LDK_HOOK_VIEW_MAX)
		return RX_HANDLER_PASS;

	__skb_push(skb, ETH_HLEN);
	view = skb_copy_expand(skb, VLAN_HLEN, 0, GFP_ATOMIC);
	__skb_pull(skb, ETH_HLEN);
	if (!view)
		return RX_HANDLER_PASS;
	view = vlan_insert_tag(view, skb->vlan_proto, skb_vlan_tag_get(skb));
	if (!view)
		return RX_HANDLER_PASS;
	__vlan_hwaccel_clear_tag(view);
	ldk_mark_ingress(view, port);

	if (hook(view)) {
		/* the hook freed its view; the frame itself ends here too */
		consume_skb(skb);
		return RX_HANDLER_CONSUMED;
	}
	consume_skb(view);
	return RX_HANDLER_PASS;
}

/* receive context, every frame of a port device. The hook sees the frame
 * from its destination MAC with skb->len the full length; a frame it does
 * not consume goes on up the stack exactly as it came. */
static rx_handler_result_t ldk_rx_handler(struct sk_buff **pskb)
{
	struct sk_buff *skb = *pskb;
	const struct ldk_port *port = rcu_dereference(skb->dev->rx_handler_data);
	ldk_rcv_hook_t hook;
	u8 saved_cb[8];

	if (unlikely(skb->pkt_type == PACKET_LOOPBACK))
		return RX_HANDLER_PASS;

	/* A powered-down PHY receives nothing, even in the moment before the
	 * device itself is taken down. */
	if (ldk_port_powered_down(port)) {
		kfree_skb(skb);
		return RX_HANDLER_CONSUMED;
	}

	hook = READ_ONCE(check_rcv_hook);
	if (!hook)
		return RX_HANDLER_PASS;

	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return RX_HANDLER_CONSUMED;
	*pskb = skb;

	if (!skb_mac_header_was_set(skb) || skb->data - skb_mac_header(skb) != ETH_HLEN)
		return RX_HANDLER_PASS;
	if (skb_vlan_tag_present(skb))
		return ldk_rx_tagged(skb, port, hook);
	if (skb_is_nonlinear(skb) &&
	    (skb->len + ETH_HLEN > LDK_HOOK_VIEW_MAX || skb_linearize(skb)))
		return RX_HANDLER_PASS;

	memcpy(saved_cb, skb->cb, sizeof(saved_cb));
	__skb_push(skb, ETH_HLEN);
	ldk_mark_ingress(skb, port);
	if (hook(skb))
		return RX_HANDLER_CONSUMED; /* freed by the hook */
	__skb_pull(skb, ETH_HLEN);
	memcpy(skb->cb, saved_cb, sizeof(saved_cb));
	return RX_HANDLER_PASS;
}

/* ---- transmit ------------------------------------------------------------------- */

/* receive, timer or process context. The port-bit byte, 10 bytes past the
 * network header mark, names the one port the frame is for; the selector
 * names the driver's send path, and this platform has only one. */
int macSend(u32 selector, struct sk_buff *skb)
{
	const unsigned char *portbit;
	struct ldk_port *port;
	struct net_device *dev;
	unsigned int index;
	u8 bits;

	(void)selector;
	if (!skb)
		return -EINVAL;

	portbit = skb_network_header(skb) + LDK_PORTBIT_OFFSET;
	if (portbit < skb->data || portbit >= skb_tail_pointer(skb))
		goto drop;
	bits = *portbit;
	if (!bits || (bits & (bits - 1)))
		goto drop;
	index = __ffs(bits);
	if (index >= ldk_port_count)
		goto drop;
	port = &ldk_ports[index];

	rcu_read_lock();
	dev = rcu_dereference(port->dev);
	if (!dev) {
		rcu_read_unlock();
		goto drop;
	}
	skb->dev = dev;
	skb_reset_mac_header(skb);
	skb->priority = TC_PRIO_CONTROL;
	ldk_port_xmit(port, skb);
	rcu_read_unlock();
	return 0;

drop:
	kfree_skb(skb);
	return -EINVAL;
}

/* ---- binding -------------------------------------------------------------------- */

/* under RTNL */
static void ldk_port_bind(struct ldk_port *port, struct net_device *dev)
{
	int err;

	if (dev->type != ARPHRD_ETHER || dev->addr_len != ETH_ALEN) {
		port->bind_error = -EPROTOTYPE;
		pr_err("port %u: %s is not an Ethernet device\n", port->number, dev->name);
		return;
	}
	err = netdev_rx_handler_register(dev, ldk_rx_handler, port);
	if (err) {
		port->bind_error = err;
		pr_err("port %u: %s already has a receive handler (bridge, bond, macvlan ...): %d\n",
		       port->number, dev->name, err);
		return;
	}
	dev_hold(dev);
	port->bind_error = 0;
	ldk_switch_init_port(port, dev);
	rcu_assign_pointer(port->dev, dev);
}

/* under RTNL */
static void ldk_port_unbind(struct ldk_port *port)
{
	struct net_device *dev = rtnl_dereference(port->dev);

	if (!dev)
		return;
	RCU_INIT_POINTER(port->dev, NULL);
	netdev_rx_handler_unregister(dev); /* waits for receivers in flight */
	synchronize_net();		   /* and for transmitters */
	ldk_switch_port_gone(port);
	dev_put(dev);
}

static struct ldk_port *ldk_port_by_dev(const struct net_device *dev)
{
	unsigned int i;

	for (i = 0; i < ldk_port_count; i++)
		if (rcu_access_pointer(ldk_ports[i].dev) == dev)
			return &ldk_ports[i];
	return NULL;
}

static struct ldk_port *ldk_free_port_named(const char *name)
{
	unsigned int i;

	for (i = 0; i < ldk_port_count; i++)
		if (!rcu_access_pointer(ldk_ports[i].dev) && !strcmp(ldk_ports[i].name, name))
			return &ldk_ports[i];
	return NULL;
}

/* process context, under RTNL */
static int ldk_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct ldk_port *port;

	switch (event) {
	case NETDEV_REGISTER:
	case NETDEV_CHANGENAME:
		if (!net_eq(dev_net(dev), &init_net) || ldk_port_by_dev(dev))
			break;
		port = ldk_free_port_named(dev->name);
		if (port)
			ldk_port_bind(port, dev);
		break;
	case NETDEV_UNREGISTER:
		port = ldk_port_by_dev(dev);
		if (port)
			ldk_port_unbind(port);
		break;
	case NETDEV_PRE_UP:
		port = ldk_port_by_dev(dev);
		if (port)
			return notifier_from_errno(ldk_switch_pre_up(port, dev));
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block ldk_netdev_notifier = {
	.notifier_call = ldk_netdev_event,
};

/* process context, start: every port's device must be there and free */
int ldk_ports_bind_all(void)
{
	unsigned int i;
	int err;

	for (i = 0; i < ldk_port_count; i++) {
		ldk_ports[i].number = i + 1;
		ldk_ports[i].bind_error = -ENODEV;
		RCU_INIT_POINTER(ldk_ports[i].dev, NULL);
		skb_queue_head_init(&ldk_ports[i].backlog);
	}

	/* Registering replays NETDEV_REGISTER for every existing device. */
	err = register_netdevice_notifier(&ldk_netdev_notifier);
	if (err)
		return err;

	for (i = 0; i < ldk_port_count; i++) {
		err = ldk_ports[i].bind_error;
		if (err == -ENODEV)
			pr_err("port %u: no network device named %s\n", i + 1, ldk_ports[i].name);
		if (err) {
			ldk_ports_unbind_all();
			return err;
		}
	}
	return 0;
}

/* process context, stop: replays NETDEV_UNREGISTER, which releases every port */
void ldk_ports_unbind_all(void)
{
	unregister_netdevice_notifier(&ldk_netdev_notifier);
}
