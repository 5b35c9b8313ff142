/* probe_accept.bpf.c - the receive hook's acceptance test (standard profile)
 * as eBPF programs, for the kernel's verifier and JIT:
 *
 *   socket/probe_socket   a socket filter: reads the frame with the classic
 *                         absolute and indirect packet loads, as a filter on
 *                         a packet socket does; returns the frame's length
 *                         for a returning probe (keep it), 0 otherwise
 *   xdp/probe_xdp         the same test at the driver's receive hook: direct
 *                         loads bounded by data_end; XDP_DROP for a
 *                         returning probe (taken), XDP_PASS otherwise
 *   empty_socket, empty_xdp   "return 0": the fixed cost of a test run
 *
 * A frame is taken when it is 95, 99 or 103 bytes long, comes from the
 * station MAC, carries the probe EtherType after any number of 802.1Q tags
 * that fit in the frame, holds "ABYZ" and "sofree" at their places and a
 * port-bit byte with exactly one bit set, naming a port of the layout whose
 * acceptance flag is on: the order and the bounds of check_rcv and
 * classify_probe. What the hook does after that (record the loop, shut the
 * port, free the buffer) has no counterpart here.
 *
 * Built with clang -target bpf -O2 -g; loaded by jit_peer. */
#include <linux/bpf.h> /* first: the helpers' declarations use its types */

#include <bpf/bpf_helpers.h>

#include "probe_config.h"

const volatile struct probe_config config = {};

#define PROBE_LEN 95
#define VLAN_HLEN 4
#define ETH_HLEN 14
#define SMAC_OFF 6
#define TPID_8021Q 0x8100
#define MARK1_OFF 0 /* "sofree" */
#define MARK2_OFF 6 /* "ABYZ" */
#define PORTBIT_OFF 10
#define MARK1_HEAD 0x736f6672u /* "sofr" */
#define MARK1_TAIL 0x6565u     /* "ee" */
#define MARK2 0x4142595au      /* "ABYZ" */
/* Tags that can fit in front of a probe's payload in the longest frame. */
#define MAX_TAGS ((PROBE_LEN + 2 * VLAN_HLEN - ETH_HLEN) / VLAN_HLEN + 1)

/* The classic packet loads: big-endian values, the program ends (returning 0)
 * when an offset lies beyond the frame. */
unsigned long long load_byte(void *skb, unsigned long long off) asm("llvm.bpf.load.byte");
unsigned long long load_half(void *skb, unsigned long long off) asm("llvm.bpf.load.half");
unsigned long long load_word(void *skb, unsigned long long off) asm("llvm.bpf.load.word");

static __always_inline int length_possible(__u32 len) {
    return len == PROBE_LEN || len == PROBE_LEN + VLAN_HLEN || len == PROBE_LEN + 2 * VLAN_HLEN;
}

/* Port named by the port-bit byte if exactly one bit within the layout is
 * set and that port's probes are taken, else 0. */
static __always_inline __u32 source_port(__u32 bits) {
    if (bits == 0 || (bits & (bits - 1)))
        return 0;
    /* The bit's position: BPF has no count-trailing-zeros instruction. */
    __u32 port = 1;
    if (bits & 0xf0)
        port += 4;
    if (bits & 0xcc)
        port += 2;
    if (bits & 0xaa)
        port += 1;
    if (port > config.port_count || !(config.accept_mask & bits))
        return 0;
    return port;
}

static __always_inline __u32 be16(const __u8 *p) {
    return ((__u32)p[0] << 8) | p[1];
}
static __always_inline __u32 be32(const __u8 *p) {
    return ((__u32)p[0] << 24) | ((__u32)p[1] << 16) | ((__u32)p[2] << 8) | p[3];
}

SEC("socket")
int probe_socket(struct __sk_buff *skb) {
    const __u32 len = skb->len;
    if (!length_possible(len))
        return 0;
    if (load_word(skb, SMAC_OFF) !=
            ((__u32)config.station_mac[0] << 24 | (__u32)config.station_mac[1] << 16 |
             (__u32)config.station_mac[2] << 8 | config.station_mac[3]) ||
        load_half(skb, SMAC_OFF + 4) != ((__u32)config.station_mac[4] << 8 | config.station_mac[5]))
        return 0;
    __u32 cursor = ETH_HLEN;
    __u32 ethertype = load_half(skb, ETH_HLEN - 2);
    for (int i = 0; i < MAX_TAGS; i++) {
        if (ethertype != TPID_8021Q)
            break;
        if (cursor + VLAN_HLEN > len)
            return 0;
        ethertype = load_half(skb, cursor + 2);
        cursor += VLAN_HLEN;
    }
    if (ethertype != config.ethertype || cursor + PORTBIT_OFF + 1 > len)
        return 0;
    if (load_word(skb, cursor + MARK2_OFF) != MARK2 ||
        load_word(skb, cursor + MARK1_OFF) != MARK1_HEAD ||
        load_half(skb, cursor + MARK1_OFF + 4) != MARK1_TAIL)
        return 0;
    return source_port(load_byte(skb, cursor + PORTBIT_OFF)) ? (int)len : 0;
}

SEC("xdp")
int probe_xdp(struct xdp_md *ctx) {
    const __u8 *data = (const __u8 *)(long)ctx->data;
    const __u8 *end = (const __u8 *)(long)ctx->data_end;
    const __u32 len = (__u32)(end - data);
    if (!length_possible(len) || data + PROBE_LEN > end)
        return XDP_PASS;
    const __u8 *smac = data + SMAC_OFF;
    for (int i = 0; i < 6; i++)
        if (smac[i] != config.station_mac[i])
            return XDP_PASS;
    __u32 cursor = ETH_HLEN;
    __u32 ethertype = be16(data + ETH_HLEN - 2);
    for (int i = 0; i < MAX_TAGS; i++) {
        if (ethertype != TPID_8021Q)
            break;
        if (data + cursor + VLAN_HLEN > end)
            return XDP_PASS;
        ethertype = be16(data + cursor + 2);
        cursor += VLAN_HLEN;
    }
    if (ethertype != config.ethertype || data + cursor + PORTBIT_OFF + 1 > end)
        return XDP_PASS;
    const __u8 *payload = data + cursor;
    if (be32(payload + MARK2_OFF) != MARK2 || be32(payload + MARK1_OFF) != MARK1_HEAD ||
        be16(payload + MARK1_OFF + 4) != MARK1_TAIL)
        return XDP_PASS;
    return source_port(payload[PORTBIT_OFF]) ? XDP_DROP : XDP_PASS;
}

SEC("socket")
int empty_socket(struct __sk_buff *skb) {
    return 0;
}

SEC("xdp")
int empty_xdp(struct xdp_md *ctx) {
    return XDP_PASS;
}

char LICENSE[] SEC("license") = "GPL";
