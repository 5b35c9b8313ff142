/* seam_check.cpp - compiled with the detector's flags and seam_names.h, it
 * proves at build time that the C layer and the detector agree: every
 * prototype in seam.h redeclares the detector's (a mismatch is a conflicting
 * declaration of a C function), and every storage size and interface
 * constant the C layer uses equals the detector's. Produces no code. */
#include "loopdetect.hpp"
#include "seam.h"

static_assert(sizeof(struct ldk_timer_storage) == 8 * LDK_TIMER_STORAGE_WORDS,
	      "timer storage size");
static_assert(sizeof(ldk_spinlock_storage) == 8 * LDK_LOCK_STORAGE_WORDS, "lock storage size");

static_assert(HZ == LDK_HZ, "tick rate at the seam");
static_assert(GFP_ATOMIC == LDK_GFP_ATOMIC, "allocation flag at the seam");
static_assert(PROC_PAGE_SIZE == LDK_PROC_PAGE_SIZE, "page handed to read handlers");

static_assert(INGRESS_MARKER_BASE == LDK_INGRESS_MARKER_BASE, "ingress marker base");
static_assert(INGRESS_MARKER_STEP == LDK_INGRESS_MARKER_STEP, "ingress marker step");
static_assert(PAYLOAD_PORTBIT_OFF == LDK_PORTBIT_OFFSET, "port-bit byte offset");

static_assert(SWITCH_HOOK_ID == LDK_SWITCH_HOOK_ID && SWITCH_HOOK_SUB == LDK_SWITCH_HOOK_SUB,
	      "switch hook ids");
static_assert(SWITCH_HOOK_FAIL == LDK_SWITCH_FAIL, "switch failure result");
static_assert(SWITCH_REQ_MII_READ == LDK_REQ_MII_READ, "MII read command");
static_assert(SWITCH_REQ_MII_WRITE == LDK_REQ_MII_WRITE, "MII write command");
static_assert(SWITCH_REQ_SHUTDOWN_NOTICE == LDK_REQ_SHUTDOWN_NOTICE, "shutdown notice");
static_assert(SWITCH_REQ_PORT_TO_PHY == LDK_REQ_PORT_TO_PHY, "port lookup command");
static_assert(MII_BMCR == LDK_MII_BMCR, "control register number");
static_assert(BMCR_PDOWN == LDK_BMCR_PDOWN, "power-down bit");
static_assert(BMCR_ANRESTART == LDK_BMCR_ANRESTART, "restart-AN bit");

static_assert(sizeof(switch_request) == sizeof(ldk_switch_request), "request size");
static_assert(__builtin_offsetof(switch_request, cmd) ==
			      __builtin_offsetof(ldk_switch_request, cmd) &&
		      __builtin_offsetof(switch_request, phy_addr) ==
			      __builtin_offsetof(ldk_switch_request, phy_addr) &&
		      __builtin_offsetof(switch_request, reg_num) ==
			      __builtin_offsetof(ldk_switch_request, reg_num) &&
		      __builtin_offsetof(switch_request, value) ==
			      __builtin_offsetof(ldk_switch_request, value),
	      "request layout");

static_assert(FLASH_MAC_OFFSET == LDK_FLASH_MAC_OFFSET, "station MAC offset in flash");
static_assert(SOC_REG_FLASH_A == LDK_SOC_REG_FLASH_A && SOC_REG_FLASH_B == LDK_SOC_REG_FLASH_B,
	      "flash type registers");
static_assert(FLASH_B_SPI == LDK_FLASH_B_SPI, "serial flash bit");
