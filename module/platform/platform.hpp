/* platform.hpp - everything the loop detector calls that is not its own.
 *
 * This is the module's only view of the world: kernel services (packet
 * buffers, timers, proc entries, printk, the lock, barriers, string
 * routines) and gateway services (receive-hook slot, transmit, switch hook
 * dispatcher, port map, feature flags, boot flash, SoC registers).
 *
 * Rules of the seam, so that a thin C layer can implement it inside a real
 * kernel as well as in a host process:
 *  - every function has C linkage and C types;
 *  - kernel objects are opaque: packet buffers and proc entries are handed
 *    out by pointer, timers and the lock live in storage the module owns but
 *    only the platform interprets;
 *  - ticks cross as u32 (the gateway's width) at HZ 100 on every backend.
 */
#ifndef LOOPDETECT_PLATFORM_HPP
#define LOOPDETECT_PLATFORM_HPP

#if __STDC_HOSTED__
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#else
typedef __SIZE_TYPE__ size_t;
#endif

#ifdef __cplusplus
#define PLATFORM_C extern "C"
#define PLATFORM_BEGIN extern "C" {
#define PLATFORM_END }
#else
#define PLATFORM_C extern
#define PLATFORM_BEGIN
#define PLATFORM_END
#endif

PLATFORM_BEGIN

/* ---- fixed-width types ------------------------------------------------ */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef signed char s8;
typedef short s16;
typedef int s32;
typedef unsigned long long u64;

/* ---- packet buffers ----------------------------------------------------- */
struct sk_buff; /* opaque */

typedef u32 gfp_t;
#define GFP_ATOMIC 0x20u

/* New buffer with at least size bytes of data area, or null. Never sleeps
 * with GFP_ATOMIC. flags 0 (no special kind), node -1 (any memory node). */
struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int flags, int node);
/* Move data and tail forward by len bytes of head room (empty buffer only). */
void skb_reserve(struct sk_buff *skb, int len);
/* Extend the data by len bytes at the tail; yields the first new byte. */
unsigned char *skb_put(struct sk_buff *skb, unsigned int len);
/* Full copy with its own data area, header marks, protocol and flags, or null. */
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t priority);
void kfree_skb(struct sk_buff *skb);
/* Insert an IEEE 802.1Q tag (TPID 0x8100, TCI = low 16 bits of tag) right
 * after the source MAC, taking 4 bytes of head room. Returns the buffer to go
 * on with (maybe another one) or null, having freed skb, on failure. The MAC
 * header mark moves with the frame start; the network header mark stays on
 * the payload's first byte. */
struct sk_buff *__vlan_put_tag(struct sk_buff *skb, u32 tag);

unsigned char *skb_data(const struct sk_buff *skb); /* first byte of the frame */

/* The frame length is asked for on every received frame, so it is a load in
 * place rather than a call. Each backend's build defines where its buffer
 * keeps the length (an unsigned int) as a constant, PLATFORM_SKB_LEN_OFFSET;
 * nothing else of the buffer's layout is known here. A backend that checks
 * the buffers it is handed defines PLATFORM_SKB_CHECKS and provides
 * platform_skb_check, which stops on a buffer that is not live. */
#ifndef PLATFORM_SKB_LEN_OFFSET
#error "the backend's build defines PLATFORM_SKB_LEN_OFFSET: where its sk_buff keeps the length"
#endif
#ifdef PLATFORM_SKB_CHECKS
void platform_skb_check(const struct sk_buff *skb, const char *op);
#endif
static inline unsigned int skb_len(const struct sk_buff *skb) {
#ifdef PLATFORM_SKB_CHECKS
    platform_skb_check(skb, "skb_len");
#endif
    return *(const unsigned int *)((const unsigned char *)skb + PLATFORM_SKB_LEN_OFFSET);
}
void skb_reset_mac_header(struct sk_buff *skb); /* mark = data */
unsigned char *skb_mac_header(const struct sk_buff *skb);
void skb_set_network_header(struct sk_buff *skb, int offset); /* mark = data + offset */
unsigned char *skb_network_header(const struct sk_buff *skb);
void skb_set_protocol(struct sk_buff *skb, u16 proto_be); /* network byte order */
u16 skb_protocol(const struct sk_buff *skb);
/* First 32-bit word of the 48-byte control block: the driver's ingress marker. */
u32 skb_cb_word(const struct sk_buff *skb);
/* The gateway platform's 32-bit per-buffer flag word. */
u32 skb_platform_flags(const struct sk_buff *skb);
void skb_set_platform_flags(struct sk_buff *skb, u32 flags);

/* ---- time and timers ---------------------------------------------------- */
#define HZ 100u

/* The tick counter, 32 bits wide on every backend. */
u32 platform_jiffies(void);
#define jiffies (platform_jiffies())

/* Storage for one kernel timer. The module owns it (statically), the platform
 * alone interprets it. All-zero storage is a timer that was never initialised. */
struct timer_list {
    u64 opaque[16];
};
typedef void (*timer_fn_t)(u32 data);

void init_timer_key(struct timer_list *timer, u32 flags, const char *name, void *key);
/* Plain field stores, valid on an initialised timer that is not pending. */
void timer_set_function(struct timer_list *timer, timer_fn_t fn, u32 data);
void timer_set_expires(struct timer_list *timer, u32 expires);
u32 timer_expires(const struct timer_list *timer);
u32 timer_data(const struct timer_list *timer);
/* Start a timer that is not pending, with the expiry it holds. */
void add_timer(struct timer_list *timer);
/* Set the expiry and start the timer whether it was pending or not.
 * Returns 1 if it was pending. */
int mod_timer(struct timer_list *timer, u32 expires);
/* Stop a pending timer, without waiting for a running handler. */
int del_timer(struct timer_list *timer);
/* Stop it and wait for a running handler, including one that re-arms it. */
int del_timer_sync(struct timer_list *timer);
int timer_pending(const struct timer_list *timer);

/* ---- the lock ------------------------------------------------------------ */
/* Storage for one spinlock usable from receive, timer and process context. */
typedef struct {
    u64 opaque[4];
} spinlock_t;

void spin_lock_init(spinlock_t *lock);
unsigned long platform_spin_lock_irqsave(spinlock_t *lock);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
#define spin_lock_irqsave(lock, flags) ((flags) = platform_spin_lock_irqsave(lock))

/* Full memory barrier. */
void smp_mb(void);

/* ---- proc entries -------------------------------------------------------- */
struct proc_dir_entry; /* opaque */
struct file;           /* opaque */

typedef int(read_proc_t)(char *page, char **start, long off, int count, int *eof, void *data);
typedef int(write_proc_t)(struct file *file, const char *buffer, unsigned long count, void *data);

/* Page handed to a read handler. */
#define PROC_PAGE_SIZE 4096

struct proc_dir_entry *create_proc_entry(const char *name, u32 mode, struct proc_dir_entry *parent);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
void proc_set_read(struct proc_dir_entry *entry, read_proc_t *fn);
void proc_set_write(struct proc_dir_entry *entry, write_proc_t *fn);

/* Returns the number of bytes that could not be copied (0 on success). */
unsigned long copy_from_user(void *to, const void *from, unsigned long n);

#define EFAULT 14

/* ---- log ------------------------------------------------------------------ */
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- string and format routines -------------------------------------------- */
#if !__STDC_HOSTED__
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
char *strsep(char **stringp, const char *delim);
size_t strlen(const char *s);
int memcmp(const void *a, const void *b, size_t n);
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
#endif
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);

/* ---- gateway services ------------------------------------------------------ */

/* Receive-hook slot of the Ethernet driver: called with every received frame.
 * Nonzero: consumed and freed by the hook. Zero: the driver goes on with it. */
typedef u32 (*rcv_hook_t)(struct sk_buff *skb);
extern rcv_hook_t check_rcv_hook;

/* Transmit a complete frame; the driver owns skb from here on. */
int macSend(u32 selector, struct sk_buff *skb);

/* Switch hook dispatcher; -1 is failure. */
int __ORVA_HOOK(int hook_id, int sub_id, void *record);

/* One entry per possible LAN port; -1 marks an absent port. */
extern s8 lan_port_map[6];
/* Nonzero: LAN ports are numbered opposite to the switch's ports. */
extern int g_port_reverse_kernel;
/* Nonzero: eight-port layout. */
extern int ZORSUPPORT_MULTI_SWITCH_EXT_VAL;
/* Nonzero: operator edition (operate_lanport file, sleep states). */
extern int ZORSUPPORT_VESKO_VAL;

/* Boot flash. */
extern u32 flash_base;
u8 ReadSPIByte(u32 addr, int mode);
typedef u8 (*nand_read_fn)(u32 addr, int mode);
extern nand_read_fn velnand_read_byte; /* may be null */

/* Uncached read of a 32-bit SoC register by its physical-window address. */
u32 soc_read32(u32 addr);

PLATFORM_END

#endif /* LOOPDETECT_PLATFORM_HPP */
