/* skb.cpp - packet buffers: allocation with failure injection, the registry
 * of live buffers that catches double frees, copies and 802.1Q tag insertion. */
#include "context_internal.hpp"
#include "internal.hpp"
#include "snapshot_parts.hpp"

#include "host_kernel/skb.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

/* The buffer header: the frame at [data, data + len) of a data area of
 * `size` bytes. Marks are offsets into the data area, -1 when unset. */
struct sk_buff {
    u32 magic = 0;    /* stays readable while the header is spare, see set_poisoned() */
    unsigned len = 0; /* at PLATFORM_SKB_LEN_OFFSET on every host, whatever its word size */
    unsigned char *area = nullptr;            /* the data area, `size` bytes */
    std::unique_ptr<unsigned char[]> storage; /* owns `area` when it is a heap block */
    int pool_class = -1;                      /* or the pool's size class that holds it */
    unsigned size = 0;
    unsigned data = 0;
    int mac_header = -1;
    int network_header = -1;
    u16 protocol = 0;
    u32 platform_flags = 0;
    alignas(8) unsigned char cb[host_kernel::kSkbCbSize] = {};
    std::uint64_t serial = 0; /* creation number, for messages */
};

#if defined(__SANITIZE_ADDRESS__)
#define SKB_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKB_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef SKB_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace host_kernel {
namespace {

using detail::kernel_bug;

constexpr u32 kLiveMagic = 0x5B6B1175;
constexpr u32 kDeadMagic = 0x5B6BDEAD; /* freed, in the quarantine */
/* A spare header: never handed out yet, or out of the quarantine. */
constexpr u32 kFreeMagic = 0x5B6BF4EE;
constexpr std::size_t kQuarantineSize = 4096; /* freed headers kept before reuse */
constexpr std::size_t kSlabHeaders = 512;
constexpr unsigned kVlanHlen = 4;
constexpr unsigned kMacAddrsLen = 12; /* destination and source MAC */

/* The magic word comes first, so poisoning the rest of a spare header
 * leaves it readable: a call on a spare header is a "not live" BUG, and any
 * other access to it an AddressSanitizer report. */
static_assert(offsetof(sk_buff, magic) == 0);

/* Whether the header past its magic word may be touched (ASan builds only). */
void set_poisoned(sk_buff *skb, bool poisoned) {
#ifdef SKB_ADDRESS_SANITIZER
    constexpr std::size_t kMagicBytes = sizeof(u32);
    char *rest = reinterpret_cast<char *>(skb) + kMagicBytes;
    if (poisoned)
        ASAN_POISON_MEMORY_REGION(rest, sizeof(sk_buff) - kMagicBytes);
    else
        ASAN_UNPOISON_MEMORY_REGION(rest, sizeof(sk_buff) - kMagicBytes);
#else
    (void)skb, (void)poisoned;
#endif
}

/* ---- data areas from a pool --------------------------------------------------
 * Off by default: a data area is then a heap block of its own, so that
 * AddressSanitizer reports a read past it or a late read. Under a fuzzer that
 * makes and frees millions of buffers, the allocator's malloc, free and
 * quarantine cost about as much as the rest of an empty frame, and each of
 * its size classes keeps the most memory it ever held, which follows the
 * inputs' frame sizes. The pool gives the same reports from memory of its
 * own: fixed slots in a few size classes, carved from chunks it keeps for the
 * process. A window's worth of the smallest class is carved and written when
 * the pool is switched on; beyond it the memory grows only by what live
 * buffers and the rare larger areas need, and then stays, whatever sizes the
 * inputs free.
 *
 * A slot is a poisoned gap of kPoolGap bytes and room for its class's
 * largest area; the area starts 8-aligned after the gap, and only its own
 * bytes are unpoisoned, so the first byte past it and the gap before it are
 * poisoned (AddressSanitizer's shadow marks how much of an 8-byte granule is
 * addressable, which makes the end exact). A freed slot is poisoned whole and
 * queued, first in first out, per class; it is handed out again only once
 * `window` later areas have been freed into the pool (of any class), so a
 * late use within that many frees is reported. Areas larger than the largest
 * class are heap blocks as before.
 *
 * The smallest class holds every size probes come in (a received probe 95 to
 * 107 bytes with its tags, the module's own 130, 162 once reallocated for a
 * tag): one class, so the mix of those sizes does not decide how the slots
 * split between classes. A class with no slot out of its window takes one of
 * a larger class's before it carves a new one. */
constexpr std::array<unsigned, 3> kPoolClasses = {168, 320, kPoolAreaMax};
constexpr unsigned kPoolGap = 8;
constexpr std::size_t kPoolChunkBytes = 256 * 1024;

void poison_bytes(unsigned char *p, std::size_t n, bool poisoned) {
#ifdef SKB_ADDRESS_SANITIZER
    if (poisoned)
        ASAN_POISON_MEMORY_REGION(p, n);
    else
        ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n, (void)poisoned;
#endif
}

class AreaPool {
  public:
    AreaPool() = default;
    AreaPool(const AreaPool &) = delete;
    AreaPool &operator=(const AreaPool &) = delete;
    ~AreaPool() { release(); }

    bool on = false;
    std::size_t window = 0; /* later frees before a freed slot is handed out again */

    /* The class an area of `size` bytes comes from, or -1 for the heap. */
    static int class_of(unsigned size) {
        for (std::size_t c = 0; c < kPoolClasses.size(); ++c)
            if (size <= kPoolClasses[c])
                return static_cast<int>(c);
        return -1;
    }

    /* A slot for an area of `size` bytes of class c: the oldest freed slot of
     * that class whose window has passed, else of the next larger class that
     * has one (so memory a burst of larger frames left is used, not added
     * to), else a new one. c becomes the class of the slot handed out. */
    unsigned char *take(int &c, unsigned size) {
        unsigned char *area = nullptr;
        for (std::size_t from = static_cast<std::size_t>(c); from < classes.size(); ++from) {
            Class &k = classes[from];
            if (k.queued != 0 && (frees - k.ring[k.head].freed_at >= window ||
                                  k.ring[k.head].freed_at <= recycled_through)) {
                area = k.ring[k.head].area;
                k.head = (k.head + 1) % k.ring.size();
                --k.queued;
                c = static_cast<int>(from);
                break;
            }
        }
        if (area == nullptr)
            area = carve(c);
        poison_bytes(area, size, false);
        ++in_use;
        return area;
    }

    void give_back(int c, unsigned char *area) {
        poison_bytes(area, kPoolClasses[static_cast<std::size_t>(c)], true);
        enqueue(classes[static_cast<std::size_t>(c)], area, ++frees);
        --in_use;
    }

    /* At least n slots of the smallest class carved, the new ones free to be
     * handed out at once: the memory a window of frees needs, taken when the
     * pool is switched on rather than over the first inputs. */
    void reserve(std::size_t n) {
        Class &k = classes[0];
        while (k.carved < n)
            enqueue(k, carve(0), 0);
    }

    /* Every chunk back to the heap; only with no area handed out. */
    void release() {
        for (auto &chunk : chunks)
            poison_bytes(chunk.get(), kPoolChunkBytes, false);
        chunks.clear();
        for (Class &k : classes)
            k = Class{};
        slots = 0;
    }

    std::size_t in_use = 0;
    std::size_t slots = 0;
    std::uint64_t frees = 0; /* areas given back since the process began */
    /* Slots freed up to this count may go again at once (recycle_freed_areas). */
    std::uint64_t recycled_through = 0;
    std::size_t chunk_count() const { return chunks.size(); }

  private:
    struct Freed {
        unsigned char *area;
        std::uint64_t freed_at; /* `frees` once it was given back */
    };
    struct Class {
        std::vector<Freed> ring; /* the queue of freed slots, oldest at `head` */
        std::size_t head = 0;
        std::size_t queued = 0;
        unsigned char *next = nullptr; /* uncarved room in the class's last chunk */
        std::size_t left = 0;          /* slots there */
        std::size_t carved = 0;
    };

    static constexpr std::size_t stride(int c) {
        return kPoolGap + kPoolClasses[static_cast<std::size_t>(c)];
    }

    unsigned char *carve(int c) {
        Class &k = classes[static_cast<std::size_t>(c)];
        if (k.left == 0) {
            auto chunk = std::make_unique_for_overwrite<unsigned char[]>(kPoolChunkBytes);
            /* Written now, so its pages are resident from here on, not as
             * its slots are first handed out. */
            std::memset(chunk.get(), kPoisonByte, kPoolChunkBytes);
            poison_bytes(chunk.get(), kPoolChunkBytes, true);
            k.next = chunk.get();
            k.left = kPoolChunkBytes / stride(c);
            chunks.push_back(std::move(chunk));
        }
        unsigned char *area = k.next + kPoolGap;
        k.next += stride(c);
        --k.left;
        ++slots;
        ++k.carved;
        return area;
    }

    void enqueue(Class &k, unsigned char *area, std::uint64_t freed_at) {
        if (k.queued == k.ring.size())
            grow(k);
        k.ring[(k.head + k.queued) % k.ring.size()] = {area, freed_at};
        ++k.queued;
    }

    /* A full ring doubled, its queue kept in order. */
    static void grow(Class &k) {
        std::vector<Freed> bigger(std::max<std::size_t>(64, 2 * k.ring.size()));
        for (std::size_t i = 0; i < k.queued; ++i)
            bigger[i] = k.ring[(k.head + i) % k.ring.size()];
        k.ring = std::move(bigger);
        k.head = 0;
    }

    std::array<Class, kPoolClasses.size()> classes;
    std::vector<std::unique_ptr<unsigned char[]>> chunks;
};

/* Headers come from slabs the registry keeps for the life of the process: a
 * pointer is a header iff it lies on a header boundary inside a slab, so a
 * free of anything else is told without reading through the pointer, and
 * its magic word says live, freed (quarantined) or spare. A freed header
 * waits in the quarantine for kQuarantineSize later frees before it is
 * handed out again, so a double free within that window is told from a free
 * of a stranger. The data area stays its own allocation of exactly the size
 * asked, freed at kfree_skb, so AddressSanitizer still sees every overrun
 * and late read of the frame. */
struct Slab {
    std::unique_ptr<sk_buff[]> headers = std::make_unique<sk_buff[]>(kSlabHeaders);
    std::uintptr_t begin() const { return reinterpret_cast<std::uintptr_t>(headers.get()); }
};

struct Registry {
    std::mutex mutex; /* guards everything below and the headers' magic words */
    std::vector<std::unique_ptr<Slab>> slabs;
    std::vector<std::uintptr_t> slab_begins;             /* each slab's begin(), ascending */
    std::vector<sk_buff *> spare;                        /* taken from the back */
    std::array<sk_buff *, kQuarantineSize> quarantine{}; /* a ring, oldest at `oldest` */
    std::size_t oldest = 0;
    std::size_t quarantined = 0;
    std::size_t in_use = 0; /* live headers: with none, the quarantine is all drop_all visits */
    SkbCounters counters;
    detail::FailPoint alloc_fail, copy_fail, vlan_fail;
    std::uint64_t next_serial = 0;
    u32 initial_flags = 0;
    AreaPool pool;
    std::uint64_t counters_pooled = 0; /* areas the pool has handed out */

    Registry() = default;
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;
    ~Registry() {
        for (auto &slab : slabs)
            for (std::size_t i = 0; i < kSlabHeaders; ++i)
                set_poisoned(&slab->headers[i], false);
    }

    /* Whether p is one of the headers, without reading *p. */
    bool is_header(const sk_buff *p) const {
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        auto it = std::upper_bound(slab_begins.begin(), slab_begins.end(), at);
        if (it == slab_begins.begin())
            return false;
        const std::uintptr_t offset = at - *--it;
        return offset < kSlabHeaders * sizeof(sk_buff) && offset % sizeof(sk_buff) == 0;
    }
    bool live(const sk_buff *p) const { return is_header(p) && p->magic == kLiveMagic; }

    /* A data area of `size` bytes for a new buffer. */
    void give_area(sk_buff *skb, unsigned size) {
        int c = pool.on ? AreaPool::class_of(size) : -1;
        if (c >= 0) {
            skb->area = pool.take(c, size);
            skb->pool_class = c;
            ++counters_pooled;
        } else {
            skb->storage = std::make_unique_for_overwrite<unsigned char[]>(size);
            skb->area = skb->storage.get();
        }
    }
    void drop_area(sk_buff *skb) {
        if (skb->pool_class >= 0)
            pool.give_back(skb->pool_class, skb->area);
        skb->pool_class = -1;
        skb->storage.reset();
        skb->area = nullptr;
    }

    sk_buff *take_spare() {
        if (spare.empty()) {
            auto slab = std::make_unique<Slab>();
            /* Room first: nothing below throws once a header is parked. */
            slabs.reserve(slabs.size() + 1);
            slab_begins.reserve(slab_begins.size() + 1);
            spare.reserve(spare.size() + kSlabHeaders);
            for (std::size_t i = kSlabHeaders; i-- > 0;)
                park(&slab->headers[i]); /* a new header has no data area */
            const std::uintptr_t begin = slab->begin();
            slab_begins.insert(std::upper_bound(slab_begins.begin(), slab_begins.end(), begin),
                               begin);
            slabs.push_back(std::move(slab));
        }
        sk_buff *skb = spare.back();
        spare.pop_back();
        set_poisoned(skb, false);
        *skb = sk_buff{};
        ++in_use;
        return skb;
    }
    void make_spare(sk_buff *skb) {
        drop_area(skb);
        park(skb);
    }
    /* A header whose data area is already dropped (a new one, or one out of
     * the quarantine, dropped at its free) back to the spares: its cold
     * fields are not read again. */
    void park(sk_buff *skb) {
        skb->magic = kFreeMagic;
        set_poisoned(skb, true);
        spare.push_back(skb);
    }
    /* A live buffer freed: its data area goes, its header into the quarantine. */
    void retire(sk_buff *skb) {
        --in_use;
        skb->magic = kDeadMagic;
        drop_area(skb); /* a late read of the data is a use after free */
        if (quarantined == kQuarantineSize) {
            park(quarantine[oldest]);
            quarantine[oldest] = skb;
            oldest = (oldest + 1) % kQuarantineSize;
        } else {
            quarantine[(oldest + quarantined++) % kQuarantineSize] = skb;
        }
    }
    /* Every live and every quarantined header back to the spares. Called
     * once or twice per fuzz input, usually with nothing live: then only the
     * quarantine's headers are visited, not every header of every slab. */
    void drop_all() {
        for (std::size_t i = 0; i < quarantined; ++i)
            park(quarantine[(oldest + i) % kQuarantineSize]);
        oldest = 0;
        quarantined = 0;
        if (in_use == 0)
            return;
        for (auto &slab : slabs)
            for (std::size_t i = 0; i < kSlabHeaders; ++i)
                if (sk_buff *skb = &slab->headers[i]; skb->magic == kLiveMagic)
                    make_spare(skb);
        in_use = 0;
    }
};

Registry &reg() {
    static Registry r;
    return r;
}

// The caller holds the registry mutex, since the returned reference points into shared state.
detail::FailPoint &fail_point(Registry &r, SkbOp op) {
    switch (op) {
    case SkbOp::Alloc:
        return r.alloc_fail;
    case SkbOp::Copy:
        return r.copy_fail;
    case SkbOp::VlanTag:
        break;
    }
    return r.vlan_fail;
}

/* A new live buffer with a data area of `size` bytes, which the caller
 * fills (every caller writes all of it). */
sk_buff *create(unsigned size) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    sk_buff *skb = r.take_spare();
    r.give_area(skb, size);
    skb->size = size;
    skb->magic = kLiveMagic;
    skb->serial = ++r.next_serial;
    ++r.counters.created;
    ++r.counters.live;
    if (r.counters.live > r.counters.peak_live)
        r.counters.peak_live = r.counters.live;
    return skb;
}

/* Every call the module makes on a buffer goes through here first. */
const sk_buff *checked(const sk_buff *skb, const char *op) {
    // The read of magic below depends on kernel_bug not returning. No lock is taken here, so
    // callers may hold the registry mutex or not.
    if (skb == nullptr)
        kernel_bug("%s on a null buffer", op);
    if (skb->magic != kLiveMagic)
        kernel_bug("%s on buffer %p, which is not live (freed or never allocated)", op,
                   static_cast<const void *>(skb));
    return skb;
}
sk_buff *checked(sk_buff *skb, const char *op) {
    return const_cast<sk_buff *>(checked(static_cast<const sk_buff *>(skb), op));
}

// A mark equal to size is accepted: it points just past the last byte, as an empty payload at the
// end of the buffer does.
void check_mark(const sk_buff *skb, long mark, const char *op) {
    if (mark < 0 || mark > static_cast<long>(skb->size))
        kernel_bug("%s: mark %ld outside the buffer of %u bytes", op, mark, skb->size);
}

// Turns a storage offset into one counted from data. The result is negative when the header lies
// in front of data: mark 16 with data at 20 gives -4. An unset mark gives no value, so it cannot
// be mistaken for a negative offset.
std::optional<int> relative(const sk_buff *skb, int mark) {
    if (mark < 0)
        return std::nullopt;
    return mark - static_cast<int>(skb->data);
}

} // namespace

SkbCounters skb_counters() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    return r.counters;
}

std::uint64_t skb_live_count() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    return r.counters.live;
}

SkbFrees skb_frees() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    return {r.counters.freed, r.counters.double_frees, r.counters.unknown_frees};
}

// The fail point is armed under the same mutex under which __alloc_skb, skb_copy and
// __vlan_put_tag consult it.
void fail_nth(SkbOp op, unsigned n) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    fail_point(r, op).arm_nth(n);
}

void fail_all(SkbOp op, bool on) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    fail_point(r, op).set_all(on);
}

void clear_skb_failures() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    r.alloc_fail.clear();
    r.copy_fail.clear();
    r.vlan_fail.clear();
}

void set_initial_platform_flags(u32 flags) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    r.initial_flags = flags;
}

void pool_data_areas(std::size_t window) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    r.pool.window = r.pool.on ? std::max(r.pool.window, window) : window;
    r.pool.on = true;
    r.pool.reserve(r.pool.window);
}

void heap_data_areas() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    r.pool.on = false;
    if (r.pool.in_use == 0)
        r.pool.release();
}

void recycle_freed_areas() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    r.pool.recycled_through = r.pool.frees;
}

AreaPoolStats area_pool_stats() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    return {r.pool.on ? r.pool.window : 0,          r.pool.on,     r.pool.slots,
            r.pool.chunk_count() * kPoolChunkBytes, r.pool.in_use, r.counters_pooled};
}

sk_buff *make_skb(std::span<const u8> frame, unsigned headroom) {
    sk_buff *skb = create(headroom + static_cast<unsigned>(frame.size()));
    std::memset(skb->area, kPoisonByte, headroom);
    if (!frame.empty())
        std::memcpy(skb->area + headroom, frame.data(), frame.size());
    skb->data = headroom;
    skb->len = static_cast<unsigned>(frame.size());
    return skb;
}

bool skb_is_live(const sk_buff *skb) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    return r.live(skb);
}

void set_cb_word(sk_buff *skb, u32 word) {
    std::memcpy(checked(skb, "set_cb_word")->cb, &word, sizeof word);
}

// The span refers to the buffer's own bytes: writes through it change the buffer, and it must not
// be used after the buffer is gone.
std::span<u8, kSkbCbSize> skb_cb(sk_buff *skb) {
    return std::span<u8, kSkbCbSize>(checked(skb, "skb_cb")->cb, kSkbCbSize);
}

unsigned skb_headroom(const sk_buff *skb) {
    return checked(skb, "skb_headroom")->data;
}

unsigned skb_tailroom(const sk_buff *skb) {
    checked(skb, "skb_tailroom");
    // Head room, data and tail room add up to size. The subtraction cannot wrap as long as data +
    // len stays within size, which skb_reserve and skb_put enforce.
    return skb->size - skb->data - skb->len;
}

std::optional<int> skb_mac_offset(const sk_buff *skb) {
    return relative(checked(skb, "skb_mac_offset"), skb->mac_header);
}

std::optional<int> skb_network_offset(const sk_buff *skb) {
    return relative(checked(skb, "skb_network_offset"), skb->network_header);
}

std::vector<u8> skb_bytes(const sk_buff *skb) {
    checked(skb, "skb_bytes");
    const unsigned char *p = skb->area + skb->data;
    return std::vector<u8>(p, p + skb->len);
}

SkbSnapshot snapshot(const sk_buff *skb) {
    SkbSnapshot s;
    snapshot(skb, s);
    return s;
}

void snapshot(const sk_buff *skb, SkbSnapshot &s) {
    checked(skb, "skb_bytes");
    const unsigned char *p = skb->area + skb->data;
    s.bytes.assign(p, p + skb->len);
    s.headroom = skb->data;
    s.tailroom = skb->size - skb->data - skb->len;
    s.mac_offset = relative(skb, skb->mac_header);
    s.network_offset = relative(skb, skb->network_header);
    s.protocol = skb->protocol;
    std::memcpy(s.cb.data(), skb->cb, kSkbCbSize);
    s.platform_flags = skb->platform_flags;
}

bool matches(const sk_buff *skb, const SkbSnapshot &s) {
    checked(skb, "skb_bytes");
    const unsigned char *p = skb->area + skb->data;
    return std::equal(p, p + skb->len, s.bytes.begin(), s.bytes.end()) && s.headroom == skb->data &&
           s.tailroom == skb->size - skb->data - skb->len &&
           s.mac_offset == relative(skb, skb->mac_header) &&
           s.network_offset == relative(skb, skb->network_header) && s.protocol == skb->protocol &&
           std::memcmp(s.cb.data(), skb->cb, kSkbCbSize) == 0 &&
           s.platform_flags == skb->platform_flags;
}

SkbView skb_view(const sk_buff *skb) {
    checked(skb, "skb_view");
    return {std::span<const u8>(skb->area + skb->data, skb->len),
            skb->data,
            skb->size - skb->data - skb->len,
            relative(skb, skb->mac_header),
            relative(skb, skb->network_header),
            skb->protocol,
            std::span<const u8, kSkbCbSize>(skb->cb, kSkbCbSize),
            skb->platform_flags};
}

void reset_skbs() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    r.drop_all();
    r.counters = {};
    r.initial_flags = 0;
    r.alloc_fail.clear();
    r.copy_fail.clear();
    r.vlan_fail.clear();
    r.next_serial = 0;
}

} // namespace host_kernel

/* ---- the module's calls ------------------------------------------------------ */
using namespace host_kernel;

struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int flags, int node) {
    detail::hold_point(HoldAt::SkbAlloc);
    if (!(priority & GFP_ATOMIC))
        detail::might_sleep("__alloc_skb without GFP_ATOMIC");
    /* Plain buffers only, on the gateway's single memory node. */
    if (flags != 0)
        detail::report_misuse(Misuse::Skb, "__alloc_skb with flags 0x%x: no such buffer kind here",
                              flags);
    if (node != -1 && node != 0)
        detail::report_misuse(Misuse::Skb,
                              "__alloc_skb on memory node %d: the gateway has node 0 only", node);
    Registry &r = reg();
    {
        std::lock_guard lock(r.mutex);
        ++r.counters.alloc_calls;
        if (r.alloc_fail.hit())
            return nullptr;
    }
    sk_buff *skb = create(size);
    /* Kernel memory is not zeroed: make an unwritten field visible. */
    std::memset(skb->area, kPoisonByte, size);
    {
        std::lock_guard lock(r.mutex);
        skb->platform_flags = r.initial_flags;
    }
    return skb;
}

void skb_reserve(struct sk_buff *skb, int len) {
    checked(skb, "skb_reserve");
    // Room can be reserved only while the buffer holds no data, since moving data later would
    // shift the frame's start without moving its bytes.
    if (len < 0 || skb->len != 0 || skb->data + static_cast<unsigned>(len) > skb->size)
        kernel_bug("skb_reserve(%d) on a buffer with %u bytes of data and %u of room", len,
                   skb->len, skb->size - skb->data);
    skb->data += static_cast<unsigned>(len);
}

unsigned char *skb_put(struct sk_buff *skb, unsigned int len) {
    checked(skb, "skb_put");
    const unsigned tail = skb->data + skb->len;
    if (len > skb->size - tail)
        kernel_bug("skb_over_panic: skb_put(%u) with %u bytes of tail room (buffer #%llu)", len,
                   skb->size - tail, static_cast<unsigned long long>(skb->serial));
    skb->len += len;
    return skb->area + tail;
}

struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t priority) {
    if (!(priority & GFP_ATOMIC))
        detail::might_sleep("skb_copy without GFP_ATOMIC");
    checked(skb, "skb_copy");
    Registry &r = reg();
    {
        std::lock_guard lock(r.mutex);
        ++r.counters.copy_calls;
        if (r.copy_fail.hit())
            return nullptr;
    }
    sk_buff *n = create(skb->size);
    std::memcpy(n->area, skb->area, skb->size);
    n->data = skb->data;
    n->len = skb->len;
    n->mac_header = skb->mac_header;
    n->network_header = skb->network_header;
    n->protocol = skb->protocol;
    n->platform_flags = skb->platform_flags;
    std::memcpy(n->cb, skb->cb, kSkbCbSize);
    return n;
}

void kfree_skb(struct sk_buff *skb) {
    if (skb == nullptr)
        return;
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    if (!r.live(skb)) {
        const bool twice = r.is_header(skb) && skb->magic == kDeadMagic;
        ++(twice ? r.counters.double_frees : r.counters.unknown_frees);
        detail::report_misuse(Misuse::Skb, "kfree_skb(%p): %s", static_cast<void *>(skb),
                              twice ? "freed twice" : "not a buffer");
        return;
    }
    r.retire(skb);
    ++r.counters.freed;
    --r.counters.live;
}

struct sk_buff *__vlan_put_tag(struct sk_buff *skb, u32 tag) {
    if (skb == nullptr) {
        detail::report_misuse(Misuse::Skb, "__vlan_put_tag on a null buffer");
        return nullptr;
    }
    checked(skb, "__vlan_put_tag");
    Registry &r = reg();
    bool fail;
    {
        std::lock_guard lock(r.mutex);
        ++r.counters.vlan_calls;
        fail = r.vlan_fail.hit();
    }
    if (fail) {
        kfree_skb(skb);
        return nullptr;
    }
    if (skb->len < kMacAddrsLen)
        kernel_bug("__vlan_put_tag on a frame of %u bytes", skb->len);

    if (skb->data < kVlanHlen) {
        /* Not enough head room: a new head with more room, as the kernel's
         * expand-head does, but as a new buffer so the caller must go on with
         * the one returned. */
        sk_buff *n = create(skb->size + kVlanReallocHeadroom);
        std::memset(n->area, kPoisonByte, kVlanReallocHeadroom);
        std::memcpy(n->area + kVlanReallocHeadroom, skb->area, skb->size);
        n->data = skb->data + kVlanReallocHeadroom;
        n->len = skb->len;
        const int shift = static_cast<int>(kVlanReallocHeadroom);
        n->mac_header = skb->mac_header < 0 ? -1 : skb->mac_header + shift;
        n->network_header = skb->network_header < 0 ? -1 : skb->network_header + shift;
        n->protocol = skb->protocol;
        n->platform_flags = skb->platform_flags;
        std::memcpy(n->cb, skb->cb, kSkbCbSize);
        kfree_skb(skb);
        skb = n;
    }

    skb->data -= kVlanHlen;
    skb->len += kVlanHlen;
    unsigned char *frame = skb->area + skb->data;
    std::memmove(frame, frame + kVlanHlen, kMacAddrsLen);
    frame[kMacAddrsLen + 0] = 0x81;
    frame[kMacAddrsLen + 1] = 0x00;
    frame[kMacAddrsLen + 2] = static_cast<unsigned char>((tag >> 8) & 0xFF);
    frame[kMacAddrsLen + 3] = static_cast<unsigned char>(tag & 0xFF);
    if (skb->mac_header >= 0)
        skb->mac_header -= static_cast<int>(kVlanHlen);
    skb->protocol = to_be16(0x8100);
    return skb;
}

unsigned char *skb_data(const struct sk_buff *skb) {
    checked(skb, "skb_data");
    return skb->area + skb->data;
}

/* platform.hpp reads the length in place, at the offset this build gives it. */
static_assert(offsetof(sk_buff, len) == PLATFORM_SKB_LEN_OFFSET,
              "length where platform.hpp reads it");
static_assert(sizeof(sk_buff::len) == sizeof(unsigned int), "length is an unsigned int");

#ifdef PLATFORM_SKB_CHECKS
/* The checked builds' test in front of the length load. */
void platform_skb_check(const struct sk_buff *skb, const char *op) {
    if (skb != nullptr && skb->magic == kLiveMagic) [[likely]]
        return;
    checked(skb, op);
}
#endif

void skb_reset_mac_header(struct sk_buff *skb) {
    checked(skb, "skb_reset_mac_header")->mac_header = static_cast<int>(skb->data);
}

unsigned char *skb_mac_header(const struct sk_buff *skb) {
    checked(skb, "skb_mac_header");
    if (skb->mac_header < 0)
        kernel_bug("skb_mac_header of a buffer whose MAC header was never set");
    return skb->area + skb->mac_header;
}

// The offset counts from data and may be negative. With data at 16, offset 14 stores mark 30;
// working in long lets check_mark see a result below zero.
void skb_set_network_header(struct sk_buff *skb, int offset) {
    checked(skb, "skb_set_network_header");
    const long mark = static_cast<long>(skb->data) + offset;
    check_mark(skb, mark, "skb_set_network_header");
    skb->network_header = static_cast<int>(mark);
}

unsigned char *skb_network_header(const struct sk_buff *skb) {
    checked(skb, "skb_network_header");
    if (skb->network_header < 0)
        kernel_bug("skb_network_header of a buffer whose network header was never set");
    return skb->area + skb->network_header;
}

// The value is stored as passed, without byte swapping, and must be big-endian like the one
// __vlan_put_tag stores.
void skb_set_protocol(struct sk_buff *skb, u16 proto_be) {
    checked(skb, "skb_set_protocol")->protocol = proto_be;
}

u16 skb_protocol(const struct sk_buff *skb) {
    return checked(skb, "skb_protocol")->protocol;
}

// Reads back the first four bytes of cb in host byte order, the counterpart of set_cb_word.
u32 skb_cb_word(const struct sk_buff *skb) {
    u32 word;
    std::memcpy(&word, checked(skb, "skb_cb_word")->cb, sizeof word);
    return word;
}

u32 skb_platform_flags(const struct sk_buff *skb) {
    return checked(skb, "skb_platform_flags")->platform_flags;
}

void skb_set_platform_flags(struct sk_buff *skb, u32 flags) {
    checked(skb, "skb_set_platform_flags")->platform_flags = flags;
}

/* ---- snapshot (snapshot.cpp) -------------------------------------------------- */
namespace host_kernel::detail {

SkbPart save_skbs() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    if (r.counters.live != 0)
        throw std::logic_error("host kernel snapshot while packet buffers are live");
    return SkbPart{r.counters, r.alloc_fail, r.copy_fail, r.vlan_fail, r.next_serial};
}

void restore_skbs(const SkbPart &part) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    r.drop_all();
    r.counters = part.counters;
    r.alloc_fail = part.alloc_fail;
    r.copy_fail = part.copy_fail;
    r.vlan_fail = part.vlan_fail;
    r.next_serial = part.next_serial;
}

} // namespace host_kernel::detail
