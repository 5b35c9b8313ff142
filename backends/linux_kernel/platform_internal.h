/* platform_internal.h - what the C layer's files share among themselves:
 * the LAN port table (one network device per port) and the calls between
 * module start/stop, the port devices, the switch emulation, the timers and
 * the proc adapter. Not seen by the detector. */
#ifndef LDK_PLATFORM_INTERNAL_H
#define LDK_PLATFORM_INTERNAL_H

#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/types.h>

#include "seam.h"

/* Eight LAN ports at most (the eight-port layout); six in the default one,
 * as many as the port map has entries. */
#define LDK_MAX_PORTS 8
#define LDK_PORT_MAP_ENTRIES 6

/* Frames sent to a port between its power-up and its link coming up wait,
 * at most this many, for at most LDK_LINK_WAIT_MS. */
#define LDK_BACKLOG_MAX 64
#define LDK_LINK_WAIT_MS 2000

/* One LAN port: the network device of that name, and the port's control
 * register as the switch requests see it. */
struct ldk_port {
	char name[IFNAMSIZ];
	unsigned int number; /* 1-based LAN port */

	/* The bound device: set and cleared under RTNL by the netdevice
	 * notifier, read under RCU by receive and transmit. */
	struct net_device __rcu *dev;
	int bind_error; /* why the last binding attempt failed, 0 if none */

	/* Control register and its bookkeeping, under ldk_reg_lock (bmcr is
	 * also read without it, whole). */
	u16 bmcr;	  /* as read back; self-clearing bits never show */
	u16 bmcr_oneshot; /* self-clearing bits written, not yet applied */
	bool reg_ready;	  /* bmcr holds a value: the port was bound once */
	bool hold;	  /* frames for the port wait in backlog */
	struct sk_buff_head backlog;

	/* The device as the work item last left it, under RTNL. */
	bool has_phy;		     /* a PHY driven through the PHY layer */
	bool applied_down;	     /* the register said powered down at the last pass */
	bool we_downed;		     /* this module took the device down */
	bool up_refused;	     /* the last bring-up was refused: port shut */
	u16 phy_applied;	     /* last value written to that PHY */
	unsigned long link_deadline; /* jiffies: stop waiting for the link */
};

extern struct ldk_port ldk_ports[LDK_MAX_PORTS];
extern unsigned int ldk_port_count;
extern spinlock_t ldk_reg_lock;

/* module_main.c */
unsigned int ldk_switch_port_count(void);

/* port_devices.c: binding by name, receive handler, transmit */
int ldk_ports_bind_all(void);
void ldk_ports_unbind_all(void);

/* switch_ports.c: control registers and the work item that applies them */
void ldk_switch_init_port(struct ldk_port *port, struct net_device *dev);
void ldk_switch_port_gone(struct ldk_port *port);
/* A port's device is about to be brought up: 0, or the error that refuses it. */
int ldk_switch_pre_up(struct ldk_port *port, struct net_device *dev);
bool ldk_port_powered_down(const struct ldk_port *port);
/* Transmit on a bound port (skb->dev set): sends, holds the frame while a
 * power-up waits for the link, or drops it on a powered-down port.
 * Consumes skb. */
void ldk_port_xmit(struct ldk_port *port, struct sk_buff *skb);
void ldk_switch_flush(void);
void ldk_switch_exit(void);

/* kernel_services.c */
void ldk_timers_check_idle(void);

/* proc_adapter.c */
int ldk_proc_init(void);
void ldk_proc_exit(void);

#endif /* LDK_PLATFORM_INTERNAL_H */
