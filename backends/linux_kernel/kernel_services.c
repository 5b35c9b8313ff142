// SPDX-License-Identifier: GPL-2.0
/* kernel_services.c - the detector's kernel services on the real kernel API:
 * packet buffers, timers at the detector's 100 Hz, the lock, the barrier,
 * the log and user copies.
 *
 * Packet buffers: the detector reads the frame from skb->data (its first
 * byte is the destination MAC), skb->len is the whole frame. The ingress
 * marker is the first 32-bit word of skb->cb; the gateway's per-buffer flag
 * word, which Linux has no field for, is the second word of skb->cb (bytes
 * 4..7). Both travel with skb_copy, which copies the control block.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/bug.h>
#include <linux/if_vlan.h>
#include <linux/jiffies.h>
#include <linux/math64.h>
#include <linux/printk.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/uaccess.h>

#include "platform_internal.h"

/* ---- packet buffers ------------------------------------------------------ */

#define LDK_CB_MARKER_OFF 0
#define LDK_CB_FLAGS_OFF 4

/* Every allocation the seam offers is atomic: the detector allocates in
 * receive and timer context only. */
static gfp_t ldk_gfp(u32 priority)
{
	WARN_ON_ONCE(priority != LDK_GFP_ATOMIC);
	return GFP_ATOMIC;
}

struct sk_buff *ldk_alloc_skb(unsigned int size, u32 priority, int flags, int node)
{
	/* flags 0 is the only kind the detector asks for: a plain buffer */
	WARN_ON_ONCE(flags != 0);
	return __alloc_skb(size, ldk_gfp(priority), 0, node);
}

void ldk_skb_reserve(struct sk_buff *skb, int len)
{
	skb_reserve(skb, len);
}

unsigned char *ldk_skb_put(struct sk_buff *skb, unsigned int len)
{
	return skb_put(skb, len);
}

struct sk_buff *ldk_skb_copy(const struct sk_buff *skb, u32 priority)
{
	return skb_copy(skb, ldk_gfp(priority));
}

void ldk_kfree_skb(struct sk_buff *skb)
{
	kfree_skb(skb);
}

/* 802.1Q tag right after the source MAC; the MAC header mark moves with the
 * frame start, the network header mark stays on the payload. On failure the
 * kernel has freed skb. */
struct sk_buff *ldk_vlan_put_tag(struct sk_buff *skb, u32 tag)
{
	return vlan_insert_tag_set_proto(skb, htons(ETH_P_8021Q), (u16)tag);
}

unsigned char *ldk_skb_data(const struct sk_buff *skb)
{
	return skb->data;
}

void ldk_skb_reset_mac_header(struct sk_buff *skb)
{
	skb_reset_mac_header(skb);
}

unsigned char *ldk_skb_mac_header(const struct sk_buff *skb)
{
	return skb_mac_header(skb);
}

void ldk_skb_set_network_header(struct sk_buff *skb, int offset)
{
	skb_set_network_header(skb, offset);
}

unsigned char *ldk_skb_network_header(const struct sk_buff *skb)
{
	return skb_network_header(skb);
}

void ldk_skb_set_protocol(struct sk_buff *skb, u16 proto_be)
{
	skb->protocol = (__force __be16)proto_be;
}

u16 ldk_skb_protocol(const struct sk_buff *skb)
{
	return (__force u16)skb->protocol;
}

static u32 ldk_cb_get(const struct sk_buff *skb, unsigned int off)
{
	u32 word;

	memcpy(&word, skb->cb + off, sizeof(word));
	return word;
}

static void ldk_cb_set(struct sk_buff *skb, unsigned int off, u32 word)
{
	memcpy(skb->cb + off, &word, sizeof(word));
}

u32 ldk_skb_cb_word(const struct sk_buff *skb)
{
	return ldk_cb_get(skb, LDK_CB_MARKER_OFF);
}

u32 ldk_skb_platform_flags(const struct sk_buff *skb)
{
	return ldk_cb_get(skb, LDK_CB_FLAGS_OFF);
}

void ldk_skb_set_platform_flags(struct sk_buff *skb, u32 flags)
{
	ldk_cb_set(skb, LDK_CB_FLAGS_OFF, flags);
}

/* ---- ticks ------------------------------------------------------------------
 * The detector counts 100 ticks a second in 32 bits. Its clock is derived
 * from the 64-bit jiffies and, as a 100 Hz gateway kernel does, starts five
 * minutes before it wraps; expiries are converted to the kernel's HZ at the
 * seam, rounded up so that no timer fires before its detector tick. */
#define LDK_INITIAL_TICKS ((u32)(-300 * (int)LDK_HZ))

static u64 ldk_ticks_since_boot(u64 kernel_jiffies)
{
	return div_u64((kernel_jiffies - INITIAL_JIFFIES) * LDK_HZ, HZ);
}

u32 ldk_jiffies(void)
{
	return (u32)ldk_ticks_since_boot(get_jiffies_64()) + LDK_INITIAL_TICKS;
}

/* Kernel expiry for a detector expiry; one in the past is due at once. */
static unsigned long ldk_kernel_expiry(u32 expires)
{
	const u64 now = get_jiffies_64();
	const u64 ticks = ldk_ticks_since_boot(now);
	const s32 ahead = (s32)(expires - ((u32)ticks + LDK_INITIAL_TICKS));

	if (ahead <= 0)
		return (unsigned long)now;
	return (unsigned long)(INITIAL_JIFFIES +
			       DIV64_U64_ROUND_UP((ticks + (u64)ahead) * HZ, LDK_HZ));
}

/* ---- timers -------------------------------------------------------------------
 * A detector timer in its 128-byte storage: the kernel timer, the handler
 * with its data word, the expiry in detector ticks. All-zero storage is a
 * timer that was never initialised; operations on it are no-ops. */
#define LDK_TIMER_MAGIC 0x4c44544du

struct ldk_timer {
	struct timer_list timer;
	void (*fn)(u32 data);
	u32 data;
	u32 expires;
	u32 magic;
};

/* Timers initialised so far, checked at unload: the detector stops its own,
 * this is the net under it. */
#define LDK_MAX_TIMERS 8
static struct ldk_timer *ldk_timer_table[LDK_MAX_TIMERS];
static DEFINE_SPINLOCK(ldk_timer_table_lock);

static struct ldk_timer *ldk_timer_of(struct ldk_timer_storage *storage)
{
	BUILD_BUG_ON(sizeof(struct ldk_timer) > sizeof(struct ldk_timer_storage));
	BUILD_BUG_ON(__alignof__(struct ldk_timer) > __alignof__(struct ldk_timer_storage));
	return (struct ldk_timer *)storage;
}

static const struct ldk_timer *ldk_timer_of_const(const struct ldk_timer_storage *storage)
{
	return (const struct ldk_timer *)storage;
}

static bool ldk_timer_ready(const struct ldk_timer *t)
{
	return READ_ONCE(t->magic) == LDK_TIMER_MAGIC;
}

/* timer context: the kernel timer expired */
static void ldk_timer_fire(struct timer_list *kt)
{
	struct ldk_timer *t = from_timer(t, kt, timer);
	void (*fn)(u32 data) = READ_ONCE(t->fn);

	if (fn)
		fn(READ_ONCE(t->data));
}

static void ldk_timer_remember(struct ldk_timer *t)
{
	unsigned long flags;
	int i, free_slot = -1;

	spin_lock_irqsave(&ldk_timer_table_lock, flags);
	for (i = 0; i < LDK_MAX_TIMERS; i++) {
		if (ldk_timer_table[i] == t)
			goto out;
		if (!ldk_timer_table[i] && free_slot < 0)
			free_slot = i;
	}
	if (free_slot >= 0)
		ldk_timer_table[free_slot] = t;
	else
		pr_warn("more than %d timers; unload cannot check them all\n", LDK_MAX_TIMERS);
out:
	spin_unlock_irqrestore(&ldk_timer_table_lock, flags);
}

/* Any context. Initialising a timer again re-uses its kernel timer, which
 * must not be pending (the detector only re-initialises idle timers); the
 * handler and expiry stay as they were, as a classic init_timer left them. */
void ldk_init_timer_key(struct ldk_timer_storage *storage, u32 flags, const char *name, void *key)
{
	struct ldk_timer *t = ldk_timer_of(storage);

	WARN_ON_ONCE(flags != 0); /* plain timers only */
	if (ldk_timer_ready(t)) {
		if (WARN_ON_ONCE(timer_pending(&t->timer)))
			del_timer(&t->timer);
		return;
	}
	timer_setup(&t->timer, ldk_timer_fire, 0);
	WRITE_ONCE(t->magic, LDK_TIMER_MAGIC);
	ldk_timer_remember(t);
}

void ldk_timer_set_function(struct ldk_timer_storage *storage, void (*fn)(u32 data), u32 data)
{
	struct ldk_timer *t = ldk_timer_of(storage);

	WRITE_ONCE(t->fn, fn);
	WRITE_ONCE(t->data, data);
}

void ldk_timer_set_expires(struct ldk_timer_storage *storage, u32 expires)
{
	WRITE_ONCE(ldk_timer_of(storage)->expires, expires);
}

u32 ldk_timer_expires(const struct ldk_timer_storage *storage)
{
	return READ_ONCE(ldk_timer_of_const(storage)->expires);
}

u32 ldk_timer_data(const struct ldk_timer_storage *storage)
{
	return READ_ONCE(ldk_timer_of_const(storage)->data);
}

void ldk_add_timer(struct ldk_timer_storage *storage)
{
	struct ldk_timer *t = ldk_timer_of(storage);

	if (WARN_ON_ONCE(!ldk_timer_ready(t)))
		return;
	/* Adding a pending timer is a caller's bug; the kernel would BUG(). */
	if (WARN_ON_ONCE(timer_pending(&t->timer))) {
		mod_timer(&t->timer, ldk_kernel_expiry(READ_ONCE(t->expires)));
		return;
	}
	t->timer.expires = ldk_kernel_expiry(READ_ONCE(t->expires));
	add_timer(&t->timer);
}

int ldk_mod_timer(struct ldk_timer_storage *storage, u32 expires)
{
	struct ldk_timer *t = ldk_timer_of(storage);

	if (WARN_ON_ONCE(!ldk_timer_ready(t)))
		return 0;
	WRITE_ONCE(t->expires, expires);
	return mod_timer(&t->timer, ldk_kernel_expiry(expires));
}

int ldk_del_timer(struct ldk_timer_storage *storage)
{
	struct ldk_timer *t = ldk_timer_of(storage);

	return ldk_timer_ready(t) ? del_timer(&t->timer) : 0;
}

/* process context: also waits for a running handler, and catches the re-arm
 * of a handler that restarts its own timer. */
int ldk_del_timer_sync(struct ldk_timer_storage *storage)
{
	struct ldk_timer *t = ldk_timer_of(storage);

	return ldk_timer_ready(t) ? del_timer_sync(&t->timer) : 0;
}

int ldk_timer_pending(const struct ldk_timer_storage *storage)
{
	const struct ldk_timer *t = ldk_timer_of_const(storage);

	return ldk_timer_ready(t) ? timer_pending(&t->timer) : 0;
}

/* process context, unload: after the detector stopped, no timer of its may
 * be armed; one that is would fire into freed code. */
void ldk_timers_check_idle(void)
{
	int i;

	for (i = 0; i < LDK_MAX_TIMERS; i++) {
		struct ldk_timer *t = ldk_timer_table[i];

		if (!t)
			continue;
		if (timer_pending(&t->timer))
			pr_err("a timer (handler %ps) was still armed after stop\n", t->fn);
		del_timer_sync(&t->timer);
		ldk_timer_table[i] = NULL;
	}
}

/* ---- the lock ----------------------------------------------------------------- */

static spinlock_t *ldk_lock_of(ldk_spinlock_storage *storage)
{
	BUILD_BUG_ON(sizeof(spinlock_t) > sizeof(ldk_spinlock_storage));
	BUILD_BUG_ON(__alignof__(spinlock_t) > __alignof__(ldk_spinlock_storage));
	return (spinlock_t *)storage;
}

void ldk_spin_lock_init(ldk_spinlock_storage *storage)
{
	spin_lock_init(ldk_lock_of(storage));
}

unsigned long ldk_spin_lock_irqsave(ldk_spinlock_storage *storage)
{
	unsigned long flags;

	spin_lock_irqsave(ldk_lock_of(storage), flags);
	return flags;
}

void ldk_spin_unlock_irqrestore(ldk_spinlock_storage *storage, unsigned long flags)
{
	spin_unlock_irqrestore(ldk_lock_of(storage), flags);
}

void ldk_smp_mb(void)
{
	smp_mb();
}

/* ---- log and user copies --------------------------------------------------------- */

/* The detector's messages carry no level, as on the gateway: KERN_DEFAULT. */
int ldk_printk(const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;
	int ret;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	ret = printk(KERN_DEFAULT "%pV", &vaf);
	va_end(args);
	return ret;
}

/* process context: the write handlers copy the user's buffer themselves */
unsigned long ldk_copy_from_user(void *to, const void *from, unsigned long n)
{
	return copy_from_user(to, (const void __user *)from, n);
}
