/* hook_count_mipsel.cpp - the receive hook on the gateway's CPU, for counting
 * the instructions it executes under qemu-mipsel (count-instructions.sh
 * --mipsel-run). Linked with the module as the gateway's kernel builds it
 * (cmake/module-freestanding.sh), it is the smallest platform the hook can
 * run on: packet buffers are plain structs, the switch hook answers every
 * request, timers and the lock only record what they were asked. Nothing
 * here costs more than a few instructions, and the counting script tells the
 * module's own instructions apart from these by address.
 *
 *   hook_count_mipsel KIND COUNT     KIND: len60_arp, probe_port_already_shut,
 *                                    probe_port_not_yet_shut
 *
 * Frames lie 2 bytes past a word boundary, as a driver that aligns the IP
 * header leaves them: a word load from the frame traps under qemu. */
#include "detector/state.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The buffer: the length sits where the build's PLATFORM_SKB_LEN_OFFSET says. */
struct sk_buff {
    unsigned char *data;
#ifdef PLATFORM_SKB_LEN_OFFSET
    unsigned char pad[PLATFORM_SKB_LEN_OFFSET - sizeof(unsigned char *)];
#endif
    unsigned int len;
    u32 cb_word;
    u32 flags;
    u16 protocol;
    unsigned char *mac, *network;
    unsigned char area[256];
};
#ifdef PLATFORM_SKB_LEN_OFFSET
static_assert(__builtin_offsetof(sk_buff, len) == PLATFORM_SKB_LEN_OFFSET, "length offset");
#endif

static sk_buff *new_skb(void) {
    sk_buff *skb = static_cast<sk_buff *>(calloc(1, sizeof(sk_buff)));
    if (!skb) {
        fprintf(stderr, "hook_count_mipsel: out of memory\n");
        exit(1);
    }
    skb->data = skb->area + 34; /* 2 bytes past a word boundary */
    return skb;
}

static unsigned long frees;

extern "C" {
struct sk_buff *__alloc_skb(unsigned int, gfp_t, int, int) {
    return new_skb();
}
void skb_reserve(struct sk_buff *, int) {}
unsigned char *skb_put(struct sk_buff *skb, unsigned int len) {
    unsigned char *p = skb->data + skb->len;
    skb->len += len;
    return p;
}
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t) {
    sk_buff *n = new_skb();
    memcpy(n, skb, sizeof(*n));
    n->data = n->area + (skb->data - skb->area);
    return n;
}
void kfree_skb(struct sk_buff *skb) {
    frees++;
    free(skb);
}
struct sk_buff *__vlan_put_tag(struct sk_buff *skb, u32) {
    return skb;
}
unsigned char *skb_data(const struct sk_buff *skb) {
    return skb->data;
}
#ifndef PLATFORM_SKB_LEN_OFFSET
unsigned int skb_len(const struct sk_buff *skb) {
    return skb->len;
}
#endif
void skb_reset_mac_header(struct sk_buff *skb) {
    skb->mac = skb->data;
}
unsigned char *skb_mac_header(const struct sk_buff *skb) {
    return skb->mac;
}
void skb_set_network_header(struct sk_buff *skb, int offset) {
    skb->network = skb->data + offset;
}
unsigned char *skb_network_header(const struct sk_buff *skb) {
    return skb->network;
}
void skb_set_protocol(struct sk_buff *skb, u16 proto) {
    skb->protocol = proto;
}
u16 skb_protocol(const struct sk_buff *skb) {
    return skb->protocol;
}
u32 skb_cb_word(const struct sk_buff *skb) {
    return skb->cb_word;
}
u32 skb_platform_flags(const struct sk_buff *skb) {
    return skb->flags;
}
void skb_set_platform_flags(struct sk_buff *skb, u32 flags) {
    skb->flags = flags;
}

static u32 now = 1000;
u32 platform_jiffies(void) {
    return now;
}
/* Timer storage: word 0 pending, word 1 expiry. */
void init_timer_key(struct timer_list *t, u32, const char *, void *) {
    memset(t, 0, sizeof(*t));
}
void timer_set_function(struct timer_list *, timer_fn_t, u32) {}
void timer_set_expires(struct timer_list *t, u32 e) {
    t->opaque[1] = e;
}
u32 timer_expires(const struct timer_list *t) {
    return static_cast<u32>(t->opaque[1]);
}
u32 timer_data(const struct timer_list *) {
    return 0;
}
void add_timer(struct timer_list *t) {
    t->opaque[0] = 1;
}
int mod_timer(struct timer_list *t, u32 e) {
    const int was = t->opaque[0] != 0;
    t->opaque[0] = 1;
    t->opaque[1] = e;
    return was;
}
int del_timer(struct timer_list *t) {
    const int was = t->opaque[0] != 0;
    t->opaque[0] = 0;
    return was;
}
int del_timer_sync(struct timer_list *t) {
    return del_timer(t);
}
int timer_pending(const struct timer_list *t) {
    return t->opaque[0] != 0;
}

void spin_lock_init(spinlock_t *) {}
unsigned long platform_spin_lock_irqsave(spinlock_t *) {
    return 0;
}
void spin_unlock_irqrestore(spinlock_t *, unsigned long) {}
void smp_mb(void) {}

static char proc_entry_storage;
struct proc_dir_entry *create_proc_entry(const char *, u32, struct proc_dir_entry *) {
    return reinterpret_cast<proc_dir_entry *>(&proc_entry_storage);
}
void remove_proc_entry(const char *, struct proc_dir_entry *) {}
void proc_set_read(struct proc_dir_entry *, read_proc_t *) {}
void proc_set_write(struct proc_dir_entry *, write_proc_t *) {}
unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
    memcpy(to, from, n);
    return 0;
}
int printk(const char *, ...) {
    return 0;
}
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base) {
    return strtoul(cp, endp, static_cast<int>(base));
}

rcv_hook_t check_rcv_hook;
static unsigned long sent;
int macSend(u32, struct sk_buff *skb) {
    sent++;
    free(skb);
    return 0;
}
/* Every request succeeds; a lookup answers PHY address port + 8. */
int __ORVA_HOOK(int, int, void *record) {
    switch_request *req = static_cast<switch_request *>(record);
    if (req->cmd == SWITCH_REQ_PORT_TO_PHY)
        req->phy_addr = req->value + 8;
    else if (req->cmd == SWITCH_REQ_MII_READ)
        req->value = 0x1140;
    return 0;
}
s8 lan_port_map[6] = {0, 1, 2, 3, -1, -1};
int g_port_reverse_kernel;
int ZORSUPPORT_MULTI_SWITCH_EXT_VAL;
int ZORSUPPORT_VESKO_VAL;
u32 flash_base;
static const u8 station_mac[ETH_ALEN] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
u8 ReadSPIByte(u32 addr, int) {
    return station_mac[(addr - FLASH_MAC_OFFSET) % ETH_ALEN];
}
nand_read_fn velnand_read_byte;
/* Standard profile (another chip family); the flash is serial. */
u32 soc_read32(u32 addr) {
    return addr == SOC_REG_FLASH_B ? FLASH_B_SPI : 0;
}
} /* extern "C" */

/* A probe for port 2 (port-bit 0x02) coming back in on port 3, or a
 * 60-byte ARP request from another station. */
static sk_buff *received(bool probe) {
    sk_buff *skb = new_skb();
    unsigned char *f = skb->data;
    memset(f, 0xFF, ETH_ALEN);
    if (probe) {
        memcpy(f + ETH_SMAC_OFF, station_mac, ETH_ALEN);
        f[12] = PROBE_DEFAULT_ETHERTYPE >> 8;
        f[13] = PROBE_DEFAULT_ETHERTYPE & 0xFF;
        memcpy(f + 14, PROBE_MARK1, PAYLOAD_MARK1_LEN);
        memcpy(f + 14 + PAYLOAD_MARK2_OFF, PROBE_MARK2, PAYLOAD_MARK2_LEN);
        f[14 + PAYLOAD_PORTBIT_OFF] = 0x02;
        skb->len = PROBE_LEN;
    } else {
        const u8 arp[] = {0x00, 0x16, 0x3E, 0x01, 0x02, 0x03, 0x08, 0x06, 0x00, 0x01};
        memcpy(f + ETH_SMAC_OFF, arp, sizeof(arp));
        skb->len = 60;
    }
    skb->cb_word = INGRESS_MARKER_BASE + INGRESS_MARKER_STEP * (3 - 1);
    return skb;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: hook_count_mipsel KIND COUNT\n");
        return 2;
    }
    const char *kind = argv[1];
    const long count = strtol(argv[2], nullptr, 10);
    const bool reject = strcmp(kind, "len60_arp") == 0;
    const bool shut_before = strcmp(kind, "probe_port_already_shut") == 0;
    const bool shut_each = strcmp(kind, "probe_port_not_yet_shut") == 0;
    if ((!reject && !shut_before && !shut_each) || count < 1 || count > 100000) {
        fprintf(stderr, "hook_count_mipsel: unknown kind '%s' or bad count '%s'\n", kind, argv[2]);
        return 2;
    }
    if (loop_detect_init() != 0 || !check_rcv_hook) {
        fprintf(stderr, "hook_count_mipsel: the module did not start\n");
        return 1;
    }
    if (shut_before && check_rcv_hook(received(true)) != 1) {
        fprintf(stderr, "hook_count_mipsel: the first probe was not consumed\n");
        return 1;
    }
    sk_buff *other = received(false);
    unsigned long consumed = 0;
    for (long i = 0; i < count; i++) {
        if (shut_each)
            WRITE_ONCE(det.lan_port_stats, 0);
        consumed += check_rcv_hook(reject ? other : received(true));
    }
    free(other);
    const unsigned long expected = reject ? 0 : static_cast<unsigned long>(count);
    printf("frame=%s count=%ld consumed=%lu\n", kind, count, consumed);
    return consumed == expected ? 0 : 1;
}
