/* classifier.cpp - the receive hook: recognise our own probes coming back,
 * tell the loop type, shut the port to blame and consume the frame. */
#include "detector/state.hpp"

/* Lengths a probe can have in some profile: 95 + 4 per tag, tagged-ingress
 * adds the switch's own 4 bytes. Anything else is rejected before the SoC
 * registers are read: on the gateway each read is an uncached bus access. */
constexpr u32 PROBE_LEN_TAGGED_INGRESS = PROBE_LEN + VLAN_HLEN;

/* len - base in {0, 4, 8, 12}; below base the difference wraps to a large
 * value. base is PROBE_LEN while detection is on, and otherwise so large
 * that no length passes (rcv_len_base). */
static bool probe_length_possible(u32 len, u32 base) {
    return ((len - base) & ~(3 * VLAN_HLEN)) == 0;
}

static u16 get_be16(const u8 *p) {
    return static_cast<u16>((p[0] << 8) | p[1]);
}

/* Frame bytes are 2-byte aligned at best. Assembled from bytes, a word is
 * still one load where the target has an unaligned one (lwl/lwr on MIPS, a
 * plain load on x86), and never a library call; the same assembly on both
 * sides of a compare keeps it independent of byte order. Inline in every
 * build: built for size, a call would take more room than the load. */
static inline __attribute__((always_inline)) u32 bytes32(const u8 *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
}
static inline __attribute__((always_inline)) u32 bytes16(const u8 *p) {
    return p[0] | (p[1] << 8);
}

/* Six bytes equal: a word and a halfword compared at once. */
static bool same6(const u8 *a, const u8 *b) {
    return ((bytes32(a) ^ bytes32(b)) | (bytes16(a + 4) ^ bytes16(b + 4))) == 0;
}
static_assert(ETH_ALEN == 6 && PAYLOAD_MARK1_LEN == 6 && PAYLOAD_MARK2_LEN == 4,
              "the compares below are sized for these fields");

/* The markers as bytes32 and bytes16 see them, worked out at compile time. */
constexpr u32 text32(const char *t) {
    return static_cast<u8>(t[0]) | (static_cast<u8>(t[1]) << 8) | (static_cast<u8>(t[2]) << 16) |
           (static_cast<u32>(static_cast<u8>(t[3])) << 24);
}
constexpr u32 text16(const char *t) {
    return static_cast<u8>(t[0]) | (static_cast<u8>(t[1]) << 8);
}
constexpr u32 MARK1_HEAD = text32(PROBE_MARK1);     /* "sofr" */
constexpr u32 MARK1_TAIL = text16(PROBE_MARK1 + 4); /* "ee" */
constexpr u32 MARK2_WORD = text32(PROBE_MARK2);     /* "ABYZ" */

/* The port of the highest bit of a nonempty port set. */
static u32 highest_port(u32 set) {
    return 32 - static_cast<u32>(__builtin_clz(set));
}

/* Index (port - 1) of the highest bit of a nonzero byte. */
static u32 highest_index(u8 bits) {
    return 31 - static_cast<u32>(__builtin_clz(bits));
}

static u32 classify_probe(struct sk_buff *skb, u32 len);

/* receive context, on every frame; takes no lock of its own. Only the length
 * is looked at here, against a base that also says whether detection is on:
 * almost every frame ends at this one test. */
extern "C" u32 check_rcv(struct sk_buff *skb) {
    const u32 len = skb_len(skb);
    if (!probe_length_possible(len, READ_ONCE(det.rcv_len_base)))
        return 0;
    return classify_probe(skb, len);
}

/* The rest of the acceptance test, for frames of a probe's length. */
__attribute__((noinline)) static u32 classify_probe(struct sk_buff *skb, u32 len) {
    /* The flag itself decides: the base may lag a change of it. */
    if (!READ_ONCE(det.LoopbackEnable))
        return 0;
    hw_profile profile = hw_profile_query();
    const u32 base = profile == HW_PROFILE_TAGGED_INGRESS ? PROBE_LEN_TAGGED_INGRESS : PROBE_LEN;
    /* check_rcv let through only lengths 95 + 4k, k = 0..3: up to two tags
     * above base is a probe's length in this profile. */
    if (len - base > 2 * VLAN_HLEN)
        return 0;

    /* Both ports are kept as indices, port - 1 (port 0 wraps to a large
     * index). */
    const u8 *frame = skb_data(skb);
    u32 ingress_ix;
    u32 cursor;
    if (profile == HW_PROFILE_TAGGED_INGRESS) {
        ingress_ix = frame[SWITCH_TAG_PORT_OFF] - 1u;
        cursor = SWITCH_TAG_CURSOR;
    } else {
        /* no marker (interface 0) counts as port 1, index 0 */
        ingress_ix = profile == HW_PROFILE_SINGLE_PORT ? 0 : skbFromWhichVirtualEthItf2(skb);
        cursor = ETH_HLEN;
        /* check_smac is written once, at start */
        if (!same6(frame + ETH_SMAC_OFF, det.check_smac))
            return 0;
    }

    /* Skip any number of 802.1Q tags, never past the frame's end. */
    u16 ethertype = get_be16(frame + cursor - 2);
    while (ethertype == ETH_P_8021Q) {
        if (cursor + VLAN_HLEN > len)
            return 0;
        ethertype = get_be16(frame + cursor + 2);
        cursor += VLAN_HLEN;
    }
    if (ethertype != READ_ONCE(det.EthernetType))
        return 0;

    if (cursor + PAYLOAD_PORTBIT_OFF + 1 > len)
        return 0;
    const u8 *payload = frame + cursor;
    const u8 *mark1 = payload + PAYLOAD_MARK1_OFF;
    if (bytes32(payload + PAYLOAD_MARK2_OFF) != MARK2_WORD ||
        ((bytes32(mark1) ^ MARK1_HEAD) | (bytes16(mark1 + 4) ^ MARK1_TAIL)) != 0)
        return 0;
    const u8 bits = payload[PAYLOAD_PORTBIT_OFF];

    const layout_view &layout = current_layout(); /* one layout for the whole frame */
    u32 source_ix;                                /* port - 1 */
    /* The profile is evaluated again here, not reused from the header step:
     * the registers are read uncached at every use, as the SoC strapping
     * defines them, never cached by the module. */
    profile = hw_profile_query();
    if (profile == HW_PROFILE_SINGLE_PORT) {
        if (bits != 0x01)
            return 0;
        source_ix = 0;
    } else {
        /* exactly one bit, within the layout, of a port that accepts */
        if (bits == 0)
            return 0;
        source_ix = highest_index(bits);
        if (source_ix >= layout.flag_ports || bits != 1u << source_ix ||
            !READ_ONCE(layout.port_status[source_ix]))
            return 0;
    }

    /* A returning probe: consumed from here on. */
    const char loop_type = source_ix == ingress_ix ? '1' : '2';

    /* Both ports as bits of a port set; an ingress beyond the eight LAN
     * ports has none. */
    const u32 source_bit = 1u << source_ix;
    const u32 ingress_bit = ingress_ix < MAX_LAN_PORTS ? 1u << ingress_ix : 0;

    /* the auto-shut mask is the word after the detect mask (state.hpp) */
    const u32 *masks = layout.detect_mask;
    const u32 shut_set = READ_ONCE(masks[0]) & READ_ONCE(masks[1]) & (source_bit | ingress_bit);
    /* The higher-numbered port if it may be shut, else the lower one: the
     * highest bit left of the two. */
    if (shut_set)
        close_lan_port(static_cast<u8>(highest_port(shut_set)));

    /* Ports within the loop-type text (1..type_ports, never beyond port 8) and
     * detect-enabled. */
    static_assert(DEFAULT_LAYOUT_TYPES <= MAX_LAN_PORTS, "loop-type texts within the port sets");
    const u32 typed = READ_ONCE(masks[0]) & layout.type_set;
    if (typed & ingress_bit)
        WRITE_ONCE(layout.loop_type[ingress_ix], loop_type);
    if (typed & source_bit)
        WRITE_ONCE(layout.loop_type[source_ix], loop_type);

    kfree_skb(skb);
    return 1;
}
