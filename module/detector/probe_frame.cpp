/* probe_frame.cpp - building a probe frame and copying it for another port.
 *
 * Untagged probe, 95 bytes:
 *   0  dst  FF:FF:FF:FF:FF:FF      6  src  station MAC      12  EtherType
 *   14 "sofree"  20 "ABYZ"  24 port-bit byte  25 0x00  26..94 zero fill
 * Each 802.1Q tag goes in right after the source MAC; the network header
 * mark stays on the payload, so the port-bit byte is always at mark + 10. */
#include "detector/state.hpp"

/* Out of line: one copy for the built frame and its copies. */
__attribute__((noinline)) u8 probe_port_bit(u32 port) {
    return (port >= 1 && port <= MAX_LAN_PORTS) ? static_cast<u8>(port_bit(port)) : 0;
}

/* The 16-bit value whose bytes in memory are v in network byte order. */
static u16 to_network_order(u16 v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap16(v);
#else
    return v;
#endif
}

/* The payload's marked bytes as one block: both markers, then the port-bit
 * byte (stored over its place afterwards) and the zero byte. */
struct marked_bytes {
    u8 b[PAYLOAD_MARKED_LEN];
};
static_assert(PAYLOAD_MARK1_OFF == 0 && PAYLOAD_MARK2_OFF == PAYLOAD_MARK1_LEN &&
                  PAYLOAD_PORTBIT_OFF == PAYLOAD_MARK2_OFF + PAYLOAD_MARK2_LEN,
              "markers and port-bit byte in this order");
constexpr marked_bytes make_marked(void) {
    marked_bytes m{};
    for (u32 i = 0; i < PAYLOAD_MARK1_LEN; i++)
        m.b[PAYLOAD_MARK1_OFF + i] = static_cast<u8>(PROBE_MARK1[i]);
    for (u32 i = 0; i < PAYLOAD_MARK2_LEN; i++)
        m.b[PAYLOAD_MARK2_OFF + i] = static_cast<u8>(PROBE_MARK2[i]);
    return m;
}
static constexpr marked_bytes probe_marked = make_marked();

/* timer context; allocates atomically, never sleeps */
struct sk_buff *alloc_detect_skb(u8 port, const vlan_entry *entry) {
    struct sk_buff *skb = __alloc_skb(PROBE_ALLOC_SIZE, GFP_ATOMIC, 0, -1);
    if (!skb) {
        printk("Alloc skb fail!!!\n");
        return nullptr;
    }

    skb_reserve(skb, PROBE_HEADROOM);
    skb_reset_mac_header(skb);

    const u16 ethertype = READ_ONCE(det.EthernetType);
    u8 *eth = skb_put(skb, PROBE_LEN); /* the whole untagged frame at once */
    for (u32 i = 0; i < ETH_ALEN; i++) {
        eth[i] = det.check_dmac[i];
        eth[ETH_SMAC_OFF + i] = READ_ONCE(det.check_smac[i]);
    }
    eth[ETH_TYPE_OFF] = static_cast<u8>(ethertype >> 8);
    eth[ETH_TYPE_OFF + 1] = static_cast<u8>(ethertype);

    skb_set_network_header(skb, ETH_HLEN);
    u8 *payload = eth + ETH_HLEN;
    memcpy(payload, probe_marked.b, PAYLOAD_MARKED_LEN);
    memset(payload + PAYLOAD_MARKED_LEN, 0, PROBE_PAYLOAD_LEN - PAYLOAD_MARKED_LEN);
    payload[PAYLOAD_PORTBIT_OFF] = probe_port_bit(port);

    skb_set_platform_flags(skb, skb_platform_flags(skb) | SKB_FLAG_PROBE);
    skb_set_protocol(skb, to_network_order(ethertype));

    if (!entry)
        return skb;

    /* the first tag, then the second: each in turn goes in after the MAC */
    static_assert(__builtin_offsetof(vlan_entry, second) == sizeof(u32), "first, then second");
    for (const u32 *tag = &entry->first; skb && tag <= &entry->second; tag++) {
        const u32 value = READ_ONCE(*tag);
        if (value)
            skb = __vlan_put_tag(skb, value);
    }
    return skb;
}
