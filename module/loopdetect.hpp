/* loopdetect.hpp - the loop detector as the rest of the system sees it: the
 * entry points a platform calls, and the wire and hardware constants that the
 * platform's driver, switch and SoC must agree on with the detector.
 *
 * Everything else (the detector's state, its helpers, its timer handlers) is
 * private to module/ and its white-box tests. Each value below is written
 * here and nowhere else; backends that name it in their own style define
 * their name from this one. Freestanding: only platform.hpp. */
#ifndef LOOPDETECT_HPP
#define LOOPDETECT_HPP

#include "platform.hpp"

/* ---- entry points ------------------------------------------------------------ */
/* Module load: state, control files, timers and the receive hook. 0 on success. */
extern "C" int loop_detect_init(void);
/* Module unload: hook and timers stopped, shut ports reopened, files removed. */
extern "C" void loop_detect_quit(void);
/* Back to the freshly loaded state, as a new process image would be. Built
 * for host backends only (LOOPDETECT_HOST_RELOAD): a kernel has no use for it. */
extern "C" void loop_detect_reset_state(void);
/* The receive hook: 1 when the frame was one of our probes and is consumed. */
extern "C" u32 check_rcv(struct sk_buff *skb);

/* The names the detector gives its timers (init_timer_key's name, as a
 * kernel's timer list shows it): the probe cycle and the recovery cycle. */
constexpr char PROBE_TIMER_NAME[] = "loop_detect_timer";
constexpr char RECOVERY_TIMER_NAME[] = "loop_cancel_timer";

/* ---- ports ------------------------------------------------------------------- */
constexpr int MAX_LAN_PORTS = 8;        /* most LAN ports of any layout */
constexpr int PORT_MAP_ENTRIES = 6;     /* entries of the platform's lan_port_map */
constexpr int DEFAULT_LAYOUT_FLAGS = 5; /* per-port flags of the default layout */

/* Port p (1-based) as a bit of a port set, and of a probe's port-bit byte. */
constexpr u32 port_bit(u32 p) {
    return 1u << (p - 1);
}

/* ---- probe frame ---------------------------------------------------------------
 * Untagged, 95 bytes: broadcast destination, station MAC, EtherType, then the
 * 81-byte payload: "sofree", "ABYZ", the port-bit byte, a zero byte, zero fill.
 * 802.1Q tags go in after the source MAC; offsets below are from the payload. */
constexpr u32 PROBE_PAYLOAD_LEN = 81;
constexpr u32 PROBE_LEN = 95; /* 14-byte Ethernet header and the payload */
constexpr u16 PROBE_DEFAULT_ETHERTYPE = 0xFFFA;
constexpr char PROBE_MARK1[] = "sofree";
constexpr char PROBE_MARK2[] = "ABYZ";
constexpr u32 PAYLOAD_MARK1_OFF = 0;
constexpr u32 PAYLOAD_MARK1_LEN = sizeof(PROBE_MARK1) - 1;
constexpr u32 PAYLOAD_MARK2_OFF = 6;
constexpr u32 PAYLOAD_MARK2_LEN = sizeof(PROBE_MARK2) - 1;
constexpr u32 PAYLOAD_PORTBIT_OFF = 10; /* port_bit(port the probe left by) */
constexpr u32 PAYLOAD_MARKED_LEN = 12;  /* markers, port-bit byte, zero byte */

/* ---- driver -------------------------------------------------------------------- */
constexpr u32 SKB_FLAG_PROBE = 0x04000000; /* platform flag word: our probe */
constexpr u32 MACSEND_SELECTOR = 0x80000000;

/* Ingress marker the driver leaves in the control block of a received frame:
 * base + step * (port - 1); no marker counts as port 1. */
constexpr u32 INGRESS_MARKER_BASE = 0x32620000;
constexpr u32 INGRESS_MARKER_STEP = 0x10;
constexpr u32 INGRESS_MARKER_MAX_ITF = 10;

/* Tagged-ingress profile: the switch's 4-byte tag sits at frame bytes 12..15,
 * the ingress port in its last byte. */
constexpr u32 SWITCH_TAG_PORT_OFF = 15;
constexpr u32 SWITCH_TAG_CURSOR = 18; /* byte after the first EtherType candidate */

/* ---- hardware profile registers ------------------------------------------------ */
constexpr u32 SOC_REG_BONDING = 0xBFB000F8; /* bits 1..0: bonding option */
constexpr u32 SOC_REG_CHIP = 0xBFB00064;    /* bits 31..16: chip family */
constexpr u32 SOC_REG_STRAP = 0xBFBF8214;   /* port strap word */
constexpr u32 BONDING_MASK = 0x3;
constexpr u32 CHIP_FAMILY_SHIFT = 16;
constexpr u32 CHIP_FAMILY_PROFILED = 0x0005; /* the family with special profiles */
constexpr u32 STRAP_BANK = 1u << 3;
constexpr u32 STRAP_A_BANK1 = 1u << 5, STRAP_A_BANK0 = 1u << 1;
constexpr u32 STRAP_B_BANK1 = 1u << 6, STRAP_B_BANK0 = 1u << 2;

/* ---- boot flash ------------------------------------------------------------------ */
constexpr u32 SOC_REG_FLASH_A = 0xBFA10114; /* bit 1 clear ... */
constexpr u32 SOC_REG_FLASH_B = 0xBFA1155C; /* ... and bit 2 set: serial flash */
constexpr u32 FLASH_A_NOT_SPI = 1u << 1;
constexpr u32 FLASH_B_SPI = 1u << 2;
constexpr u32 FLASH_MAC_OFFSET = 0xFF48; /* station MAC, 6 bytes */

/* ---- switch requests --------------------------------------------------------------- */
constexpr int SWITCH_HOOK_ID = 23;
constexpr int SWITCH_HOOK_SUB = 0;
constexpr int SWITCH_HOOK_FAIL = -1;
enum switch_cmd : u32 {
    SWITCH_REQ_MII_READ = 0,
    SWITCH_REQ_MII_WRITE = 1,
    SWITCH_REQ_SHUTDOWN_NOTICE = 17,
    SWITCH_REQ_PORT_TO_PHY = 25,
};
constexpr u32 MII_BMCR = 0;                   /* Clause 22 control register */
constexpr u32 BMCR_PDOWN = 0x0800;            /* bit 11: power down */
constexpr u32 BMCR_ANRESTART = 0x0200;        /* bit 9: restart auto-negotiation */
constexpr u16 PHY_ADDR_UNKNOWN = 0xFFFF;      /* a failed lookup */
constexpr u32 MII_VALUE_UNKNOWN = 0xFFFFFFFF; /* a failed read */

/* Request record handed to __ORVA_HOOK: nine native-order 32-bit words. */
struct switch_request {
    u32 cmd;
    u32 reserved0;
    u32 phy_addr; /* in: MII address; out of the lookup: low 16 bits */
    u32 reg_num;
    u32 value; /* in: lookup port or write value; out: read value */
    u32 reserved1[4];
};
static_assert(sizeof(switch_request) == 36, "switch_request is 36 bytes");
static_assert(__builtin_offsetof(switch_request, cmd) == 0, "cmd at 0");
static_assert(__builtin_offsetof(switch_request, phy_addr) == 8, "phy_addr at 8");
static_assert(__builtin_offsetof(switch_request, reg_num) == 12, "reg_num at 12");
static_assert(__builtin_offsetof(switch_request, value) == 16, "value at 16");

#endif /* LOOPDETECT_HPP */
