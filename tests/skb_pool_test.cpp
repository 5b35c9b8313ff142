// The host kernel's data-area pool: where a frame's bytes lie in a slot and
// what around them is poisoned, when a freed slot comes back and in which
// order, and that the pool's memory stops growing once its window is full.
// The poison checks need AddressSanitizer; the order and memory checks run
// in every build.
#include "host_kernel/host_kernel.hpp"

#include "platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define POOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_TEST_ASAN 1
#endif
#endif
#ifdef POOL_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr std::size_t kWindow = 8;

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host_kernel::reset();
        host_kernel::heap_data_areas(); // a pool left by nobody: start from empty slots
        host_kernel::pool_data_areas(kWindow);
    }
    void TearDown() override {
        host_kernel::reset();
        host_kernel::heap_data_areas();
    }
};

std::vector<u8> frame_of(std::size_t len) {
    std::vector<u8> f(len);
    for (std::size_t i = 0; i < len; ++i)
        f[i] = static_cast<u8>(i * 7 + 1);
    return f;
}

const unsigned char *area_of(sk_buff *skb) {
    return skb_data(skb) - host_kernel::skb_headroom(skb);
}

// A buffer made and freed at once; its data area's address.
const unsigned char *made_and_freed(std::size_t len) {
    sk_buff *skb = host_kernel::make_skb(frame_of(len));
    const unsigned char *area = area_of(skb);
    kfree_skb(skb);
    return area;
}

#ifdef POOL_TEST_ASAN
bool poisoned(const unsigned char *p) {
    return __asan_address_is_poisoned(p) != 0;
}
// The first poisoned byte of [p, p + n), or null.
const void *first_poisoned(const unsigned char *p, std::size_t n) {
    return __asan_region_is_poisoned(const_cast<unsigned char *>(p), n);
}
#endif

#ifdef POOL_TEST_ASAN
// Every way a data area is made, each at every size around the pool's
// classes and past the largest (a heap block then): the area's own bytes may
// be touched, the byte after it and the byte before it may not.
struct MadeBy {
    const char *name;
    sk_buff *(*make)(unsigned size); // a buffer whose data area is `size` bytes
};
const MadeBy kMakers[] = {
    {"make_skb", [](unsigned size) { return host_kernel::make_skb(frame_of(size)); }},
    {"make_skb_with_headroom",
     [](unsigned size) {
         return size < 2 ? host_kernel::make_skb(frame_of(size))
                         : host_kernel::make_skb(frame_of(size - 2), 2);
     }},
    {"alloc_skb", [](unsigned size) { return __alloc_skb(size, GFP_ATOMIC, 0, -1); }},
    {"skb_copy",
     [](unsigned size) {
         sk_buff *src = host_kernel::make_skb(frame_of(size));
         sk_buff *copy = skb_copy(src, GFP_ATOMIC);
         kfree_skb(src);
         return copy;
     }},
};
#endif

// Two buffers of a size live at once, so that slots side by side are both
// in use when they are looked at.
TEST_F(PoolTest, OnlyTheAreasOwnBytesAreAddressable) {
#ifdef POOL_TEST_ASAN
    for (const MadeBy &maker : kMakers) {
        for (unsigned size = 0; size <= host_kernel::kPoolAreaMax + 40; ++size) {
            sk_buff *pair[2] = {maker.make(size), maker.make(size)};
            for (sk_buff *skb : pair) {
                ASSERT_NE(skb, nullptr);
                const unsigned char *area = area_of(skb);
                const std::string what = std::string(maker.name) + ", " + std::to_string(size);
                ASSERT_EQ(host_kernel::skb_headroom(skb) + skb_len(skb) +
                              host_kernel::skb_tailroom(skb),
                          size);
                EXPECT_EQ(host_kernel::area_pool_stats().in_use,
                          size <= host_kernel::kPoolAreaMax ? 2u : 0u)
                    << what << " bytes: from the pool up to its largest class";
                EXPECT_EQ(first_poisoned(area, size), nullptr)
                    << what << " bytes: a byte of the area is poisoned";
                EXPECT_TRUE(poisoned(area + size))
                    << what << " bytes: the byte past the area is not poisoned";
                EXPECT_TRUE(poisoned(area - 1))
                    << what << " bytes: the byte before the area is not poisoned";
            }
            kfree_skb(pair[0]);
            kfree_skb(pair[1]);
            if (HasFailure())
                return;
        }
    }
#else
    GTEST_SKIP() << "needs AddressSanitizer";
#endif
}

TEST_F(PoolTest, AFreedAreaIsPoisonedAndKeptBackForTheWindow) {
    // A 1500-byte area freed, then kWindow others of that class and of a
    // smaller one freed after it: it comes back only after the last of them.
    const unsigned char *first = made_and_freed(1500);
#ifdef POOL_TEST_ASAN
    EXPECT_EQ(first_poisoned(first, 1500), first);
    EXPECT_TRUE(poisoned(first + 1499));
#endif
    for (std::size_t i = 0; i < kWindow; ++i) {
        const unsigned char *other = made_and_freed(i % 2 == 0 ? 1500 : 60);
        EXPECT_NE(other, first) << "handed out again after " << i << " later frees";
#ifdef POOL_TEST_ASAN
        EXPECT_TRUE(poisoned(first)) << "unpoisoned after " << i + 1 << " later frees";
#endif
    }
    sk_buff *again = host_kernel::make_skb(frame_of(1500));
    EXPECT_EQ(area_of(again), first) << "not the oldest slot once the window has passed";
    kfree_skb(again);
}

TEST_F(PoolTest, FreedSlotsComeBackFirstFreedFirst) {
    host_kernel::heap_data_areas();
    host_kernel::pool_data_areas(2);
    std::vector<sk_buff *> live;
    for (int i = 0; i < 5; ++i)
        live.push_back(host_kernel::make_skb(frame_of(100)));
    std::vector<const unsigned char *> areas;
    for (sk_buff *skb : live)
        areas.push_back(area_of(skb));
    // Freed in the order c, a, e, b, d: with a window of 2, c, a and e have
    // two later frees behind them, b only one.
    for (int i : {2, 0, 4, 1, 3})
        kfree_skb(live[static_cast<std::size_t>(i)]);
    std::vector<sk_buff *> next;
    for (int i = 0; i < 4; ++i)
        next.push_back(host_kernel::make_skb(frame_of(90)));
    EXPECT_EQ(area_of(next[0]), areas[2]);
    EXPECT_EQ(area_of(next[1]), areas[0]);
    EXPECT_EQ(area_of(next[2]), areas[4]);
    const std::set<const unsigned char *> old(areas.begin(), areas.end());
    EXPECT_EQ(old.count(area_of(next[3])), 0u) << "a slot came back within its window";
    for (sk_buff *skb : next)
        kfree_skb(skb);
}

// Waves of buffers made and freed, each higher than the one before, so the
// queue of freed slots grows after it has wrapped: each new area is the
// oldest freed one with kWindow frees behind it, or one never seen.
TEST_F(PoolTest, ReuseOrderHoldsWhileTheQueueGrows) {
    struct Freed {
        const unsigned char *area;
        std::uint64_t at;
    };
    std::deque<Freed> freed; // what the pool should hold, oldest first
    std::set<const unsigned char *> seen;
    std::deque<sk_buff *> live;
    std::uint64_t frees = 0;
    auto make = [&] {
        sk_buff *skb = host_kernel::make_skb(frame_of(95));
        const unsigned char *area = area_of(skb);
        if (!freed.empty() && frees - freed.front().at >= kWindow) {
            EXPECT_EQ(area, freed.front().area) << "after " << frees << " frees";
            freed.pop_front();
        } else {
            EXPECT_EQ(seen.count(area), 0u) << "a slot within its window, after " << frees;
        }
        seen.insert(area);
        live.push_back(skb);
    };
    auto free_oldest = [&] {
        freed.push_back({area_of(live.front()), ++frees});
        kfree_skb(live.front());
        live.pop_front();
    };
    for (std::size_t high : {40u, 100u, 250u, 600u}) {
        while (live.size() < high)
            make();
        while (live.size() > 10)
            free_oldest();
        if (HasFailure())
            break;
    }
    while (!live.empty())
        free_oldest();
}

TEST_F(PoolTest, ASmallAreaTakesALargerFreedSlotBeforeNewMemory) {
    host_kernel::heap_data_areas();
    host_kernel::pool_data_areas(2);
    const unsigned char *large = made_and_freed(1500);
    const unsigned char *small = made_and_freed(60);
    EXPECT_NE(made_and_freed(60), small) << "a slot came back within its window";
    // The large slot has two later frees behind it, the small ones fewer.
    const std::size_t slots = host_kernel::area_pool_stats().slots;
    sk_buff *in_large = host_kernel::make_skb(frame_of(60));
    EXPECT_EQ(area_of(in_large), large);
    EXPECT_EQ(host_kernel::area_pool_stats().slots, slots);
#ifdef POOL_TEST_ASAN
    EXPECT_TRUE(poisoned(area_of(in_large) + 60)) << "the rest of the larger slot";
#endif
    kfree_skb(in_large);
    // Back in its own class: once two more frees have passed, the next
    // 1500-byte area gets it.
    EXPECT_EQ(made_and_freed(60), small);
    made_and_freed(60);
    sk_buff *again = host_kernel::make_skb(frame_of(1500));
    EXPECT_EQ(area_of(again), large);
    kfree_skb(again);
}

TEST_F(PoolTest, RecycledSlotsGoAtOnceLaterFreesWaitTheirWindow) {
    std::vector<const unsigned char *> before;
    for (int i = 0; i < 3; ++i)
        before.push_back(made_and_freed(100 + i));
    host_kernel::recycle_freed_areas();
    const unsigned char *after = made_and_freed(100);
    // The window's reserve first (never freed), then the recycled three in
    // the order they were freed; the one freed after the call waits.
    std::vector<sk_buff *> live;
    std::vector<const unsigned char *> got;
    for (std::size_t i = 0; i < kWindow + 3; ++i) {
        live.push_back(host_kernel::make_skb(frame_of(90)));
        got.push_back(area_of(live.back()));
    }
    const std::vector<const unsigned char *> recycled(got.begin() + kWindow - 4,
                                                      got.begin() + kWindow - 1);
    EXPECT_EQ(recycled, before);
    EXPECT_EQ(std::count(got.begin(), got.end(), after), 0) << "within its window";
    for (sk_buff *skb : live)
        kfree_skb(skb);
}

TEST_F(PoolTest, TheWindowsSlotsAreTakenWhenThePoolIsSwitchedOn) {
    const host_kernel::AreaPoolStats at_start = host_kernel::area_pool_stats();
    EXPECT_GE(at_start.slots, kWindow);
    EXPECT_GT(at_start.bytes, 0u);
    for (std::size_t i = 0; i < 10 * kWindow; ++i)
        made_and_freed(60 + i % 100);
    EXPECT_EQ(host_kernel::area_pool_stats().slots, at_start.slots + 1)
        << "one live area at a time needs one slot beyond the window's";
    host_kernel::pool_data_areas(1000);
    EXPECT_GE(host_kernel::area_pool_stats().slots, 1000u);
}

TEST_F(PoolTest, ALongerWindowHoldsAndAShorterOneIsIgnored) {
    host_kernel::pool_data_areas(2);
    EXPECT_EQ(host_kernel::area_pool_stats().window, kWindow);
    host_kernel::pool_data_areas(3 * kWindow);
    EXPECT_EQ(host_kernel::area_pool_stats().window, 3 * kWindow);
    const unsigned char *first = made_and_freed(64);
    for (std::size_t i = 0; i < 2 * kWindow; ++i)
        EXPECT_NE(made_and_freed(64), first) << "after " << i << " later frees";
}

TEST_F(PoolTest, MemoryStopsGrowingOnceTheWindowIsFull) {
    // Frames of sizes in two classes, a few live at a time: once the
    // window's worth of frees has gone by, every new area is a reused slot.
    std::vector<sk_buff *> live;
    int made = 0;
    auto churn = [&](int frames) {
        for (int end = made + frames; made < end; ++made) {
            live.push_back(host_kernel::make_skb(frame_of(made % 3 == 0 ? 1400 : 95 + made % 9)));
            if (live.size() > 3) {
                kfree_skb(live.front());
                live.erase(live.begin());
            }
        }
    };
    churn(100);
    const host_kernel::AreaPoolStats settled = host_kernel::area_pool_stats();
    EXPECT_LE(settled.slots, 2 * (kWindow + 4)) << "more slots than two classes' windows";
    churn(5000);
    const host_kernel::AreaPoolStats after = host_kernel::area_pool_stats();
    EXPECT_EQ(after.slots, settled.slots);
    EXPECT_EQ(after.bytes, settled.bytes);
    EXPECT_EQ(after.in_use, live.size());
    for (sk_buff *skb : live)
        kfree_skb(skb);
    EXPECT_EQ(host_kernel::area_pool_stats().in_use, 0u);
}

TEST_F(PoolTest, OffAgainNewAreasAreHeapBlocksAndPooledOnesStillReturn) {
    sk_buff *pooled = host_kernel::make_skb(frame_of(60));
    host_kernel::heap_data_areas();
    EXPECT_FALSE(host_kernel::area_pool_stats().on);
    EXPECT_EQ(host_kernel::area_pool_stats().in_use, 1u);
    EXPECT_NE(host_kernel::area_pool_stats().bytes, 0u) << "memory went while a slot is held";
    sk_buff *heap = host_kernel::make_skb(frame_of(60));
    EXPECT_EQ(host_kernel::area_pool_stats().in_use, 1u);
    EXPECT_EQ(host_kernel::skb_bytes(pooled), frame_of(60));
    kfree_skb(pooled);
    kfree_skb(heap);
    EXPECT_EQ(host_kernel::area_pool_stats().in_use, 0u);
    host_kernel::heap_data_areas();
    EXPECT_EQ(host_kernel::area_pool_stats().bytes, 0u);
    EXPECT_EQ(host_kernel::area_pool_stats().slots, 0u);
}

TEST_F(PoolTest, EveryBufferKindWorksOnPooledAreas) {
    // Tag insertion with and without room (a reallocation), a copy, the
    // failure injection that frees: all through slots, none left held.
    sk_buff *roomy = __vlan_put_tag(host_kernel::make_skb(frame_of(60), 4), 5);
    sk_buff *tight = __vlan_put_tag(host_kernel::make_skb(frame_of(60)), 5);
    ASSERT_NE(roomy, nullptr);
    ASSERT_NE(tight, nullptr);
    EXPECT_EQ(host_kernel::skb_bytes(roomy), host_kernel::skb_bytes(tight));
    EXPECT_EQ(skb_len(tight), 64u);
    sk_buff *copy = skb_copy(tight, GFP_ATOMIC);
    EXPECT_EQ(host_kernel::snapshot(copy), host_kernel::snapshot(tight));
    EXPECT_EQ(host_kernel::area_pool_stats().in_use, 3u);
    host_kernel::fail_nth(host_kernel::SkbOp::VlanTag, 1);
    EXPECT_EQ(__vlan_put_tag(copy, 5), nullptr);
    kfree_skb(roomy);
    kfree_skb(tight);
    EXPECT_EQ(host_kernel::area_pool_stats().in_use, 0u);
    EXPECT_EQ(host_kernel::skb_live_count(), 0u);
}

#ifdef POOL_TEST_ASAN
TEST_F(PoolTest, ReadsPastTheFrameAndAfterTheFreeAreReported) {
    sk_buff *skb = host_kernel::make_skb(frame_of(95));
    volatile const unsigned char *data = skb_data(skb);
    EXPECT_DEATH((void)data[95], "use-after-poison");
    kfree_skb(skb);
    EXPECT_DEATH((void)data[0], "use-after-poison");
}
#endif

} // namespace
