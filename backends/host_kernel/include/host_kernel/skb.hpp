/* skb.hpp - host-side view and control of the host kernel's packet buffers.
 *
 * Buffers have a real head room, data and tail room in one allocation of
 * exactly the asked size, MAC and network header marks, protocol, a 48-byte
 * control block and the platform flag word. Every buffer is in a registry
 * while it lives, so a double free or the free of a pointer that never was a
 * buffer is counted instead of corrupting the heap; freed headers are held in
 * a quarantine for a while so their address is not handed out again at once.
 *
 * Kernel behaviour the module can rely on:
 *  - a fresh __alloc_skb data area is filled with kPoisonByte, as kernel memory
 *    is not zeroed: a frame field the module forgets to write shows up;
 *  - skb_copy copies head room, data, tail room, marks, protocol, control
 *    block and flag word into a new data area;
 *  - __vlan_put_tag moves the two MAC addresses 4 bytes forward into the head
 *    room and writes 81 00 and the TCI (low 16 bits of the tag, big-endian)
 *    behind them; the MAC header mark moves with the frame start, the network
 *    header mark stays on the payload, the protocol becomes 0x8100 (as the
 *    kernel's tag insertion does). With less than 4 bytes of head room it
 *    reallocates with 32 more bytes of head room and returns the new buffer
 *    (the old one is freed). On failure it frees the buffer and returns null;
 *  - writing past the data area (skb_put beyond the end, skb_reserve on a
 *    non-empty buffer or beyond the end) and reading a freed buffer are BUGs.
 */
#pragma once

#include "platform.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace host_kernel {

constexpr unsigned char kPoisonByte = 0xA5;
constexpr unsigned kVlanReallocHeadroom = 32; /* extra head room of a reallocation */
constexpr std::size_t kSkbCbSize = 48;

/* A 16-bit value as the kernel keeps a network-order field (skb_protocol). */
constexpr u16 to_be16(u16 v) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<u16>((v >> 8) | (v << 8));
    return v;
}

struct SkbCounters {
    std::uint64_t alloc_calls = 0; /* __alloc_skb, including failed ones */
    std::uint64_t copy_calls = 0;  /* skb_copy, including failed ones */
    std::uint64_t vlan_calls = 0;  /* __vlan_put_tag, including failed ones */
    std::uint64_t created = 0;     /* buffers that came to life, by any path */
    std::uint64_t freed = 0;
    std::uint64_t live = 0;
    std::uint64_t peak_live = 0;
    std::uint64_t double_frees = 0;  /* kfree_skb of a buffer already freed */
    std::uint64_t unknown_frees = 0; /* kfree_skb of a pointer that never was a buffer */
};
SkbCounters skb_counters();
std::uint64_t skb_live_count();
/* The counters a check per frame reads, in one call instead of the whole set. */
struct SkbFrees {
    std::uint64_t freed = 0;
    std::uint64_t double_frees = 0;
    std::uint64_t unknown_frees = 0;
};
SkbFrees skb_frees();

/* ---- failure injection ----------------------------------------------------
 * fail_nth(op, n): the nth call of op from now fails (1 = the very next one),
 * once; n = 0 cancels. fail_all(op, true): every call fails until cleared. */
enum class SkbOp { Alloc, Copy, VlanTag };
void fail_nth(SkbOp op, unsigned n);
void fail_all(SkbOp op, bool on);
void clear_skb_failures();

/* The platform flag word a buffer from __alloc_skb starts with (0 after a
 * reset): what other parts of the platform may have set there, which a flag
 * the module adds must leave alone. */
void set_initial_platform_flags(u32 flags);

/* ---- buffers made by the host side ----------------------------------------
 * A live buffer holding exactly `frame` after `headroom` bytes: its data ends
 * at the end of the allocation (no tail room), so a read past the frame is an
 * AddressSanitizer report. Marks unset, protocol 0, control block and flags
 * zero. Not subject to failure injection; whoever gets it frees it. */
struct sk_buff *make_skb(std::span<const u8> frame, unsigned headroom = 0);

bool skb_is_live(const struct sk_buff *skb);
void set_cb_word(struct sk_buff *skb, u32 word); /* first word, native order */
std::span<u8, kSkbCbSize> skb_cb(struct sk_buff *skb);
unsigned skb_headroom(const struct sk_buff *skb);
unsigned skb_tailroom(const struct sk_buff *skb);
/* Header marks relative to the first frame byte; empty when unset. */
std::optional<int> skb_mac_offset(const struct sk_buff *skb);
std::optional<int> skb_network_offset(const struct sk_buff *skb);
std::vector<u8> skb_bytes(const struct sk_buff *skb);

/* Everything a caller can observe of a buffer, to assert it is untouched. */
struct SkbSnapshot {
    std::vector<u8> bytes;
    unsigned headroom = 0;
    unsigned tailroom = 0;
    std::optional<int> mac_offset;
    std::optional<int> network_offset;
    u16 protocol = 0;
    std::array<u8, kSkbCbSize> cb{};
    u32 platform_flags = 0;
    bool operator==(const SkbSnapshot &) const = default;
};
SkbSnapshot snapshot(const struct sk_buff *skb);
/* The same into `into`, reusing the room its byte vector has. */
void snapshot(const struct sk_buff *skb, SkbSnapshot &into);
/* snapshot(skb) == s, without making a snapshot. */
bool matches(const struct sk_buff *skb, const SkbSnapshot &s);

/* The same fields of a live buffer read in one call, the bytes and control
 * block in place (valid while the buffer lives and is not changed). */
struct SkbView {
    std::span<const u8> bytes;
    unsigned headroom = 0;
    unsigned tailroom = 0;
    std::optional<int> mac_offset;
    std::optional<int> network_offset;
    u16 protocol = 0;
    std::span<const u8, kSkbCbSize> cb;
    u32 platform_flags = 0;
};
SkbView skb_view(const struct sk_buff *skb);

/* ---- data areas from a pool ------------------------------------------------
 * Off by default: every data area is a heap block of exactly its size, freed
 * at kfree_skb. pool_data_areas(window) turns the pool on (a fuzzer does, for
 * its speed and a memory that stays flat): from then on a data area of up to
 * kPoolAreaMax bytes is a slot of the pool's, placed so that under
 * AddressSanitizer the byte past it and the bytes before it are poisoned, as
 * a heap block's would be, and poisoned whole once freed. A freed slot is
 * handed out again, first freed first, only after `window` later data areas
 * have been freed into the pool: a late read within that many frees is still
 * reported, one after it is missed. The pool carves (and writes) `window`
 * slots of its smallest class at once, so its memory is taken up front.
 * Called while the pool is on, the longer of the two windows holds (each
 * caller asks for what its own inputs free).
 * heap_data_areas() turns it off for buffers made from then on; with no slot
 * in use at that call, the pool's memory goes back to the heap. A reset
 * leaves the switch as it was. */
constexpr unsigned kPoolAreaMax = 2048;
void pool_data_areas(std::size_t window);
void heap_data_areas();
/* Every slot freed so far may be handed out again at once, oldest first, as
 * if its window had passed: for a caller that knows nothing freed before
 * now can be reached any more (a fuzzer between inputs, whose next input
 * starts from restored state). Slots freed after the call wait their window. */
void recycle_freed_areas();
struct AreaPoolStats {
    std::size_t window = 0; /* 0 while off */
    bool on = false;
    std::size_t slots = 0;  /* carved so far: handed out, queued or reusable */
    std::size_t bytes = 0;  /* the memory the pool holds */
    std::size_t in_use = 0; /* slots held by buffers */
    std::uint64_t handed_out = 0;
};
AreaPoolStats area_pool_stats();

/* Frees every live buffer and forgets all counts and injections. */
void reset_skbs();

} // namespace host_kernel
