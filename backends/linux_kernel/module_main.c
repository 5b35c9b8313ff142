// SPDX-License-Identifier: GPL-2.0
/* module_main.c - loopdetect.ko: module parameters, the gateway's flags,
 * port map, boot flash and SoC registers as this platform has them, and the
 * ordered start and stop around the detector's own.
 *
 *   insmod loopdetect.ko ports=lan1,lan2,lan3,lan4 [mac=02:00:00:00:00:01]
 *          [eight_port=1] [operator=1] [reverse=1]
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/etherdevice.h>
#include <linux/if_ether.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/string.h>

#include "platform_internal.h"

static char *ldk_ports_param;
module_param_named(ports, ldk_ports_param, charp, 0444);
MODULE_PARM_DESC(ports, "LAN port devices in port order, comma-separated (lan1,lan2,...)");

static char *ldk_mac_param;
module_param_named(mac, ldk_mac_param, charp, 0444);
MODULE_PARM_DESC(mac, "station MAC of the probes (default: the first port's address)");

static bool ldk_eight_port;
module_param_named(eight_port, ldk_eight_port, bool, 0444);
MODULE_PARM_DESC(eight_port, "eight-port layout");

static bool ldk_operator;
module_param_named(operator, ldk_operator, bool, 0444);
MODULE_PARM_DESC(operator, "operator edition: operate_lanport file and sleep states");

static bool ldk_reverse;
module_param_named(reverse, ldk_reverse, bool, 0444);
MODULE_PARM_DESC(reverse, "switch ports numbered opposite to the LAN ports");

/* ---- gateway services the detector reads ------------------------------------ */
ldk_rcv_hook_t check_rcv_hook;
s8 lan_port_map[LDK_PORT_MAP_ENTRIES];
int g_port_reverse_kernel;
int ZORSUPPORT_MULTI_SWITCH_EXT_VAL;
int ZORSUPPORT_VESKO_VAL;
u32 flash_base; /* the flash window starts at 0 here */
u8 (*velnand_read_byte)(u32 addr, int mode);

/* The station MAC, as the boot flash holds it at LDK_FLASH_MAC_OFFSET. */
static u8 ldk_station_mac[ETH_ALEN];

/* Serial flash: the six MAC bytes, 0xFF everywhere else (erased flash). */
u8 ReadSPIByte(u32 addr, int mode)
{
	const u32 off = addr - flash_base - LDK_FLASH_MAC_OFFSET;

	return off < ETH_ALEN ? ldk_station_mac[off] : 0xFF;
}

/* SoC registers: the flash-type pair says "serial flash"; every other
 * register reads 0, which is the standard hardware profile. */
u32 soc_read32(u32 addr)
{
	switch (addr) {
	case LDK_SOC_REG_FLASH_B:
		return LDK_FLASH_B_SPI;
	case LDK_SOC_REG_FLASH_A:
	default:
		return 0;
	}
}

/* Ports the detector counts: eight in the eight-port layout, else the port
 * map's entries. The switch numbers ports over the same range. */
unsigned int ldk_switch_port_count(void)
{
	unsigned int i, n = 0;

	if (READ_ONCE(ZORSUPPORT_MULTI_SWITCH_EXT_VAL))
		return LDK_MAX_PORTS;
	for (i = 0; i < LDK_PORT_MAP_ENTRIES; i++)
		if (READ_ONCE(lan_port_map[i]) != -1)
			n++;
	return n;
}

/* ---- parameters --------------------------------------------------------------- */

static int ldk_parse_ports(const char *text)
{
	const unsigned int limit = ldk_eight_port ? LDK_MAX_PORTS : LDK_PORT_MAP_ENTRIES;
	const char *p = text;
	unsigned int i, n = 0;

	if (!text || !*text) {
		pr_err("ports= is required: the LAN port devices in port order, e.g. ports=lan1,lan2\n");
		return -EINVAL;
	}
	while (*p) {
		const char *end = strchrnul(p, ',');
		const size_t len = end - p;

		if (n == limit) {
			pr_err("ports=%s: more than %u ports in the %s layout\n", text, limit,
			       ldk_eight_port ? "eight-port" : "default");
			return -EINVAL;
		}
		if (len == 0 || len >= IFNAMSIZ) {
			pr_err("ports=%s: port %u: a device name of 1 to %d characters is needed\n",
			       text, n + 1, IFNAMSIZ - 1);
			return -EINVAL;
		}
		memcpy(ldk_ports[n].name, p, len);
		ldk_ports[n].name[len] = '\0';
		if (!dev_valid_name(ldk_ports[n].name)) {
			pr_err("ports=%s: '%s' is not a valid device name\n", text,
			       ldk_ports[n].name);
			return -EINVAL;
		}
		for (i = 0; i < n; i++) {
			if (!strcmp(ldk_ports[i].name, ldk_ports[n].name)) {
				pr_err("ports=%s: '%s' is named twice\n", text, ldk_ports[n].name);
				return -EINVAL;
			}
		}
		n++;
		p = *end ? end + 1 : end;
		if (*end && !*p) {
			pr_err("ports=%s: trailing comma\n", text);
			return -EINVAL;
		}
	}
	ldk_port_count = n;
	return 0;
}

/* mac= not given: the first port's address. Given, it must be exactly six
 * two-digit hex octets joined by ':' (mac_pton alone reads the first six of
 * a longer text and ignores what follows), and a unicast address; an empty
 * value is an error too, not the default. */
static int ldk_parse_mac(const char *text, bool *given)
{
	*given = text != NULL;
	if (!*given)
		return 0;
	if (strlen(text) != 3 * ETH_ALEN - 1 || !mac_pton(text, ldk_station_mac) ||
	    !is_valid_ether_addr(ldk_station_mac)) {
		pr_err("mac=%s: a unicast MAC of six octets such as 02:00:00:00:00:01 is needed\n",
		       text);
		return -EINVAL;
	}
	return 0;
}

static void ldk_set_gateway_flags(void)
{
	unsigned int i;

	for (i = 0; i < LDK_PORT_MAP_ENTRIES; i++)
		lan_port_map[i] = i < ldk_port_count ? (s8)i : -1;
	g_port_reverse_kernel = ldk_reverse;
	ZORSUPPORT_MULTI_SWITCH_EXT_VAL = ldk_eight_port;
	ZORSUPPORT_VESKO_VAL = ldk_operator;
	flash_base = 0;
	velnand_read_byte = NULL;
}

/* ---- start and stop ----------------------------------------------------------------- */

/* process context: what the platform set up, once the detector has stopped
 * (or never started): the power-ups it wrote reach the devices, the devices
 * are released, nothing of ours runs any more, the proc directory goes. */
static void ldk_platform_teardown(void)
{
	ldk_switch_flush();
	ldk_ports_unbind_all();
	ldk_switch_exit();
	ldk_timers_check_idle();
	ldk_proc_exit();
}

/* process context: platform first (proc directory, devices bound with their
 * receive handlers, which pass everything on while the hook slot is empty),
 * then the detector, which installs its hook. */
static int __init ldk_init(void)
{
	bool mac_given;
	int err;

	err = ldk_parse_ports(ldk_ports_param);
	if (err)
		return err;
	err = ldk_parse_mac(ldk_mac_param, &mac_given);
	if (err)
		return err;
	ldk_set_gateway_flags();

	err = ldk_proc_init();
	if (err)
		return err;
	err = ldk_ports_bind_all();
	if (err)
		goto out_teardown;

	if (!mac_given) {
		struct net_device *dev;

		rtnl_lock();
		dev = rtnl_dereference(ldk_ports[0].dev);
		if (dev)
			ether_addr_copy(ldk_station_mac, dev->dev_addr);
		rtnl_unlock();
		if (!dev) {
			pr_err("port 1: %s went away during start\n", ldk_ports[0].name);
			err = -ENODEV;
			goto out_teardown;
		}
	}

	err = loop_detect_init();
	if (err) {
		pr_err("detector start failed (%d)\n", err);
		loop_detect_quit();
		goto out_teardown;
	}
	pr_info("started on %u port%s (%s layout%s%s), station MAC %pM\n", ldk_port_count,
		ldk_port_count == 1 ? "" : "s", ldk_eight_port ? "eight-port" : "default",
		ldk_operator ? ", operator edition" : "", ldk_reverse ? ", reversed" : "",
		ldk_station_mac);
	return 0;

out_teardown:
	ldk_platform_teardown();
	return err;
}

/* process context: the detector stops first (ports it shut are powered up,
 * timers deleted, hook cleared, files removed), then the platform. */
static void __exit ldk_exit(void)
{
	pr_debug("stopping\n");
	loop_detect_quit();
	ldk_platform_teardown();
	pr_info("stopped\n");
}

module_init(ldk_init);
module_exit(ldk_exit);

MODULE_DESCRIPTION("Ethernet loop detector on LAN port network devices");
MODULE_LICENSE("GPL");
