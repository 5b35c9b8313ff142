/* seam.h - the functions and objects the C layer provides to the detector,
 * under the names the detector's objects are compiled to reference.
 *
 * Written in the subset of C and C++ that both compile: the C layer includes
 * it after the kernel headers, and seam_check.cpp includes it after
 * platform.hpp (renamed by seam_names.h), where any prototype that differs
 * from the one the detector was compiled against is a conflicting
 * redeclaration of a C function, that is a compile error.
 *
 * Shared constants of the gateway's interfaces live here too; seam_check.cpp
 * proves each equal to the detector's own.
 */
#ifndef LDK_SEAM_H
#define LDK_SEAM_H

/* ---- storage the detector owns and only the C layer interprets ----------- */
#define LDK_TIMER_STORAGE_WORDS 16 /* u64 words: 128 bytes */
#define LDK_LOCK_STORAGE_WORDS 4   /* u64 words: 32 bytes */

#ifndef __cplusplus
struct ldk_timer_storage {
	u64 opaque[LDK_TIMER_STORAGE_WORDS];
};
typedef struct {
	u64 opaque[LDK_LOCK_STORAGE_WORDS];
} ldk_spinlock_storage;
#endif

/* ---- ticks and allocation flags as the detector counts them --------------- */
#define LDK_HZ 100u
#define LDK_GFP_ATOMIC 0x20u
#define LDK_PROC_PAGE_SIZE 4096

/* ---- the driver's receive marks ------------------------------------------ */
/* Control-block word 0: ingress marker of LAN port p = base + step * (p - 1). */
#define LDK_INGRESS_MARKER_BASE 0x32620000u
#define LDK_INGRESS_MARKER_STEP 0x10u
/* Transmit: the port-bit byte sits 10 bytes past the network header mark. */
#define LDK_PORTBIT_OFFSET 10

/* ---- switch requests -------------------------------------------------------- */
#define LDK_SWITCH_HOOK_ID 23
#define LDK_SWITCH_HOOK_SUB 0
#define LDK_SWITCH_FAIL (-1)
#define LDK_REQ_MII_READ 0u
#define LDK_REQ_MII_WRITE 1u
#define LDK_REQ_SHUTDOWN_NOTICE 17u
#define LDK_REQ_PORT_TO_PHY 25u

/* Request record: nine native-order words, the same layout as the detector's. */
struct ldk_switch_request {
	u32 cmd;
	u32 reserved0;
	u32 phy_addr;
	u32 reg_num;
	u32 value;
	u32 reserved1[4];
};

/* Clause 22 control register (BMCR) bits the ports emulate. */
#define LDK_MII_BMCR 0u
#define LDK_BMCR_RESET 0x8000u
#define LDK_BMCR_ANENABLE 0x1000u
#define LDK_BMCR_PDOWN 0x0800u
#define LDK_BMCR_ANRESTART 0x0200u
#define LDK_BMCR_FULLDPLX 0x0100u
#define LDK_BMCR_SPEED1000 0x0040u

/* ---- boot flash and SoC registers the detector reads ------------------------ */
#define LDK_FLASH_MAC_OFFSET 0xFF48u
#define LDK_SOC_REG_FLASH_A 0xBFA10114u /* bit 1 clear ... */
#define LDK_SOC_REG_FLASH_B 0xBFA1155Cu /* ... and bit 2 set: serial flash */
#define LDK_FLASH_B_SPI (1u << 2)

#ifdef __cplusplus
extern "C" {
#endif

struct sk_buff;
struct file;
struct ldk_proc_entry;

typedef int(ldk_read_proc_t)(char *page, char **start, long off, int count, int *eof, void *data);
typedef int(ldk_write_proc_t)(struct file *file, const char *buffer, unsigned long count,
			      void *data);

/* ---- packet buffers ---------------------------------------------------------- */
struct sk_buff *ldk_alloc_skb(unsigned int size, u32 priority, int flags, int node);
void ldk_skb_reserve(struct sk_buff *skb, int len);
unsigned char *ldk_skb_put(struct sk_buff *skb, unsigned int len);
struct sk_buff *ldk_skb_copy(const struct sk_buff *skb, u32 priority);
void ldk_kfree_skb(struct sk_buff *skb);
struct sk_buff *ldk_vlan_put_tag(struct sk_buff *skb, u32 tag);
unsigned char *ldk_skb_data(const struct sk_buff *skb);
void ldk_skb_reset_mac_header(struct sk_buff *skb);
unsigned char *ldk_skb_mac_header(const struct sk_buff *skb);
void ldk_skb_set_network_header(struct sk_buff *skb, int offset);
unsigned char *ldk_skb_network_header(const struct sk_buff *skb);
void ldk_skb_set_protocol(struct sk_buff *skb, u16 proto_be);
u16 ldk_skb_protocol(const struct sk_buff *skb);
u32 ldk_skb_cb_word(const struct sk_buff *skb);
u32 ldk_skb_platform_flags(const struct sk_buff *skb);
void ldk_skb_set_platform_flags(struct sk_buff *skb, u32 flags);

/* ---- time and timers ------------------------------------------------------------ */
u32 ldk_jiffies(void);
void ldk_init_timer_key(struct ldk_timer_storage *timer, u32 flags, const char *name, void *key);
void ldk_timer_set_function(struct ldk_timer_storage *timer, void (*fn)(u32 data), u32 data);
void ldk_timer_set_expires(struct ldk_timer_storage *timer, u32 expires);
u32 ldk_timer_expires(const struct ldk_timer_storage *timer);
u32 ldk_timer_data(const struct ldk_timer_storage *timer);
void ldk_add_timer(struct ldk_timer_storage *timer);
int ldk_mod_timer(struct ldk_timer_storage *timer, u32 expires);
int ldk_del_timer(struct ldk_timer_storage *timer);
int ldk_del_timer_sync(struct ldk_timer_storage *timer);
int ldk_timer_pending(const struct ldk_timer_storage *timer);

/* ---- the lock and barriers ---------------------------------------------------------- */
void ldk_spin_lock_init(ldk_spinlock_storage *lock);
unsigned long ldk_spin_lock_irqsave(ldk_spinlock_storage *lock);
void ldk_spin_unlock_irqrestore(ldk_spinlock_storage *lock, unsigned long flags);
void ldk_smp_mb(void);

/* ---- proc entries, user copies, log ---------------------------------------------------- */
struct ldk_proc_entry *ldk_create_proc_entry(const char *name, u32 mode,
					     struct ldk_proc_entry *parent);
void ldk_remove_proc_entry(const char *name, struct ldk_proc_entry *parent);
void ldk_proc_set_read(struct ldk_proc_entry *entry, ldk_read_proc_t *fn);
void ldk_proc_set_write(struct ldk_proc_entry *entry, ldk_write_proc_t *fn);
unsigned long ldk_copy_from_user(void *to, const void *from, unsigned long n);
int ldk_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- gateway services, under the gateway's own names -------------------------------------- */
typedef u32 (*ldk_rcv_hook_t)(struct sk_buff *skb);
extern ldk_rcv_hook_t check_rcv_hook;
int macSend(u32 selector, struct sk_buff *skb);
int __ORVA_HOOK(int hook_id, int sub_id, void *record);
extern s8 lan_port_map[6];
extern int g_port_reverse_kernel;
extern int ZORSUPPORT_MULTI_SWITCH_EXT_VAL;
extern int ZORSUPPORT_VESKO_VAL;
extern u32 flash_base;
u8 ReadSPIByte(u32 addr, int mode);
extern u8 (*velnand_read_byte)(u32 addr, int mode);
u32 soc_read32(u32 addr);

/* ---- the detector's entry points the C layer calls ----------------------------------------- */
int loop_detect_init(void);
void loop_detect_quit(void);

#ifdef __cplusplus
/* The kernel's own string and format routines, which the detector links to
 * directly: these are the kernel's prototypes, so the check proves that
 * platform.hpp declares the same functions. The kernel's size_t is the
 * compiler's on every architecture (unsigned long on x86-64, unsigned int
 * on 32-bit MIPS). */
int sprintf(char *buf, const char *fmt, ...);
int sscanf(const char *buf, const char *fmt, ...);
char *strsep(char **stringp, const char *delim);
__SIZE_TYPE__ strlen(const char *s);
int memcmp(const void *a, const void *b, __SIZE_TYPE__ n);
void *memcpy(void *dst, const void *src, __SIZE_TYPE__ n);
void *memset(void *dst, int c, __SIZE_TYPE__ n);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
#endif

#ifdef __cplusplus
}
#endif

#endif /* LDK_SEAM_H */
