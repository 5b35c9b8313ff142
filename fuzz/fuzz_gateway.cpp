/* fuzz_gateway.cpp - one simulated gateway per fuzz input, its set-up from
 * the input and the checks every input ends with. */
#include "fuzz_gateway.hpp"

#include "host_kernel/host_kernel.hpp"
#include "host_kernel/snapshot.hpp"
#include "sim/snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>

#include <fcntl.h>
#include <unistd.h>

/* AddressSanitizer's allocator, when there is one: it empties the quarantine
 * and gives free memory back to the system. */
extern "C" __attribute__((weak)) void __sanitizer_purge_allocator();

namespace fuzzgw {

using fuzzcheck::fail;

// The result is a view into the input, not a copy, so it is valid only as long as the input is. At
// the end it is an empty span and the position stays at the size: asking for 10 with 4 left gives
// 4.
std::span<const std::uint8_t> Reader::bytes(std::size_t n) {
    const std::size_t take = n < left() ? n : left();
    auto out = data_.subspan(empty() ? data_.size() : pos_, take);
    pos_ += take;
    return out;
}

// The reader must still be at the start of the input, since the two bytes are taken from wherever
// it stands. A missing byte reads as 0. Shape 0x25 means eight-port layout, reversed ports and
// four mapped ports.
Setup decode_setup(Reader &in) {
    const auto straps = fuzzcheck::profile_straps();
    Setup s{};
    s.strap = &straps[in.u8() % straps.size()];
    const std::uint8_t shape = in.u8();
    s.eight_port = shape & 0x01;
    s.operator_edition = shape & 0x02;
    s.reverse = shape & 0x04;
    s.ports = (shape >> 3) & 0x07;
    if (s.ports == 7)
        s.ports = 4;
    return s;
}

std::string setup_text(const Setup &s) {
    char text[160];
    std::snprintf(text, sizeof text, "%s, %s layout, %d mapped ports%s%s", s.strap->name,
                  s.eight_port ? "eight-port" : "default", s.ports,
                  s.operator_edition ? ", operator edition" : "", s.reverse ? ", reversed" : "");
    return text;
}

namespace {
bool booted = false;
void (*finish_look)() = nullptr; /* at_finish() */

/* One gateway serves every input: building one (flash, switch, kernel) costs
 * more than most inputs. The host kernel's parts come to life before it, so
 * that at exit they are destroyed after it. */
sim::Gateway &shared_gateway() {
    static const bool kernel_first = (host_kernel::reset(), true);
    (void)kernel_first;
    static sim::Gateway gw([] {
        host_kernel::pool_data_areas(2048); /* frees in a receive-hook input: 1,366 at most */
        sim::Config config;
        config.station_mac = kStationMac;
        /* No target reads the log of sent frames (the receive hook counts
         * sends): keeping none saves a copy of every frame the module sends,
         * and frees a frame within the input that sent it. */
        config.sent_log_limit = 0;
        return config;
    }());
    /* Nor the switch's request log: requests are counted by the switch.
     * (Kept, it grew without bound within a storming input: one input's
     * shutdowns and recovery cycles made more than a hundred thousand.) */
    static const bool no_log = (gw.switch_chip().set_log_limit(0), true);
    (void)no_log;
    return gw;
}

/* The module's state instance, for a snapshot: its proc entry pointers
 * follow an entry the restore moved. */
sim::ModuleState module_state() {
    return {&det, sizeof det, [](const proc_dir_entry *from, proc_dir_entry *to) {
                for (struct proc_dir_entry *&entry : det.proc_entries)
                    if (entry == from)
                        entry = to;
            }};
}

/* The module freshly loaded, per layout: the first input of a layout loads
 * it and keeps the result, the others come back to that result (the same
 * state a load gives, without the kernel reset and init). The straps are set
 * after the load, as the module reads the profile at every use. */
Setup current_setup{};

/* What the module reads at init of a set-up: its layout. */
unsigned layout_key(const Setup &s) {
    return (s.eight_port ? 1u : 0u) | (s.operator_edition ? 2u : 0u) | (s.reverse ? 4u : 0u) |
           static_cast<unsigned>(s.ports) << 3;
}

/* LOOPDETECT_FUZZ_FULL_LOAD in the environment (read once): every input
 * loads the module for real and makes its set-up writes, no snapshot
 * restored (to compare). */
bool full_load() {
    static const bool on = std::getenv("LOOPDETECT_FUZZ_FULL_LOAD") != nullptr;
    return on;
}

void load_fresh(sim::Gateway &gw, const Setup &s) {
    static std::map<unsigned, sim::LoadSnapshot> fresh;
    const bool always_load = full_load();
    current_setup = s;
    const unsigned key = layout_key(s);
    auto it = fresh.find(key);
    if (it == fresh.end() || always_load) {
        gw.load();
        if (!always_load)
            fresh.emplace(key, sim::LoadSnapshot::take(gw, module_state()));
    } else {
        it->second.restore(gw);
    }
}
} // namespace

std::uint64_t switch_request_count() {
    return shared_gateway().switch_chip().requests_served();
}

namespace {
/* The module is still loaded from the last input, whose exit was left out
 * (finish below): its state was as a set-up snapshot's whose exit has been
 * run and checked. The next restore goes over it without the exit. */
bool exit_left_out = false;
bool may_leave_loaded = true; /* leave_unchanged_loaded() */
struct Kept;
/* Which snapshot's state that is (the input started from it and changed
 * nothing): an input of the same set-up starts from the gateway as it
 * stands, with only its counts put back. */
Kept *resident = nullptr;

/* Which PHY each LAN port 1..port_count() has, for check_phys_follow_bits:
 * the gateway's port map and the switch's port-to-PHY table, as power_on
 * leaves them for the set-up (`phys[p]` -1: no PHY). Both are a function of
 * the layout alone (the switch's reset puts its table back to the board's
 * and nothing else the fuzz gateway runs rewires it), so the wiring is read
 * through the gateway once per layout rather than at every check. */
struct Wiring {
    bool known = false;
    int ports = 0;
    std::array<int, MAX_LAN_PORTS + 1> phys{};
};
std::array<Wiring, 64> wiring_by_layout; /* layout_key() < 64 */
const Wiring *wiring = nullptr;          /* the booted set-up's */

void note_wiring(const sim::Gateway &gw, const Setup &s) {
    Wiring &w = wiring_by_layout[layout_key(s)];
    if (!w.known) {
        w.ports = std::min(gw.port_count(), MAX_LAN_PORTS);
        for (int p = 1; p <= w.ports; p++)
            w.phys[static_cast<std::size_t>(p)] = gw.phy_of(p);
        w.known = true;
    }
    wiring = &w;
}

/* Each input gets the gateway back as at power-on, rewired to the input's
 * set-up. The module is unloaded, but for one whose exit was left out when
 * a restore follows (`restoring`). */
sim::Gateway &power_on(const Setup &s, bool restoring = false) {
    sim::Gateway &gw = shared_gateway();
    booted = true;
    if (!(restoring && exit_left_out))
        gw.unload();
    gw.lan().clear();
    gw.lan().set_hop_budget(sim::kDefaultHopBudget);
    gw.switch_chip().power_on_reset();
    std::array<s8, 6> map;
    for (int i = 0; i < 6; i++)
        map[static_cast<std::size_t>(i)] = i < s.ports ? static_cast<s8>(i) : static_cast<s8>(-1);
    gw.set_port_map(map);
    gw.set_eight_port(s.eight_port);
    gw.set_operator_edition(s.operator_edition);
    gw.set_port_reverse(s.reverse);
    note_wiring(gw, s);
    return gw;
}

/* The profile is read at every use: the straps the input asked for. */
void set_straps(sim::Gateway &gw, const Setup &s) {
    gw.soc().poke(sim::kRegBonding, s.strap->bonding);
    gw.soc().poke(sim::kRegChip, s.strap->chip);
    gw.soc().poke(sim::kRegStrap, s.strap->strap);
}

/* The module freshly loaded on the powered-on gateway, the straps set and
 * the profile the module and the switch read from them checked. */
void load_and_check(sim::Gateway &gw, const Setup &s) {
    load_fresh(gw, s);
    set_straps(gw, s);
    FUZZ_CHECK(hw_profile_query() == s.strap->profile, "straps %s read as profile %d",
               s.strap->name, static_cast<int>(hw_profile_query()));
    const sim::Profile sim_profile = gw.soc().profile();
    const hw_profile as_module = sim_profile == sim::Profile::SinglePort ? HW_PROFILE_SINGLE_PORT
                                 : sim_profile == sim::Profile::Standard
                                     ? HW_PROFILE_STANDARD
                                     : HW_PROFILE_TAGGED_INGRESS;
    FUZZ_CHECK(as_module == s.strap->profile, "straps %s: the simulated switch sees profile %d",
               s.strap->name, static_cast<int>(sim_profile));
    FUZZ_CHECK(check_rcv_hook != nullptr, "the receive hook is not installed after load");
}

/* A set-up and its writes' bytes, as a key: the set-up's decoded fields
 * (two input bytes that decode alike are one set-up) and the bytes, in three
 * words (a lookup compares a few keys; an array of bytes compared as one
 * was a memcmp call each, through the sanitizers' interceptor). */
constexpr std::size_t kMaxSetupBytes = 8;
struct SetupKey {
    std::uintptr_t strap;
    std::uint64_t shape; /* layout << 8 | number of bytes */
    std::uint64_t bytes; /* byte i in bits 8i..8i+7 */
    auto operator<=>(const SetupKey &) const = default;
};
SetupKey key_of(const Setup &s, std::span<const std::uint8_t> bytes) {
    FUZZ_CHECK(bytes.size() <= kMaxSetupBytes, "%zu set-up bytes, at most %zu kept", bytes.size(),
               kMaxSetupBytes);
    SetupKey key{reinterpret_cast<std::uintptr_t>(s.strap),
                 static_cast<std::uint64_t>(layout_key(s)) << 8 | bytes.size(), 0};
    for (std::size_t i = 0; i < bytes.size(); i++)
        key.bytes |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return key;
}

/* A gateway after its set-up writes, and whether its module's exit from
 * that state has been run and checked (finish): its outcome is then known
 * for every input that ends in the same state. */
struct Kept {
    sim::LoadSnapshot gateway;
    bool exit_checked = false;
};

/* Gateways after their set-up writes, by key. At most kMaxSetups (each
 * holds a copy of the module's state and the kernel's, about 8 KB), the
 * oldest forgotten first, one at a time: forgotten all at once, they were
 * 5 MB freed between two inputs, more than any input frees, which the
 * quarantine would have had to hold. */
constexpr std::size_t kMaxSetups = 1024;
struct KeptSetups {
    std::map<SetupKey, Kept> by_key;
    std::deque<std::map<SetupKey, Kept>::iterator> oldest_first;

    Kept &keep(const SetupKey &key, sim::LoadSnapshot snapshot) {
        if (by_key.size() >= kMaxSetups) {
            by_key.erase(oldest_first.front());
            oldest_first.pop_front();
        }
        const auto it = by_key.emplace(key, Kept{std::move(snapshot)}).first;
        oldest_first.push_back(it);
        return it->second;
    }
    void clear() {
        oldest_first.clear();
        by_key.clear();
    }
};
KeptSetups &after_writes() {
    static KeptSetups kept;
    return kept;
}

/* What the gateway was right after an input's set-up came back from (or
 * was kept in) a snapshot: if it is all the same at the input's end, the
 * input changed nothing the exit or the next restore could see, and the
 * gateway is still the one the snapshot gives (but for counts the restore
 * puts back whatever ran: packet-buffer and context counts, SoC reads,
 * driver counters). The module's state is compared byte for byte (a
 * restore also brings back its timers' records, which the kernel's marks
 * cover); the kernel by its marks; the hook, the driver's sends and
 * receives, the switch's requests by their values. */
struct Start {
    Kept *kept = nullptr; /* null: not from a kept snapshot */
    std::vector<u8> state = std::vector<u8>(sizeof det);
    host_kernel::Snapshot::Marks kernel{};
    rcv_hook_t hook = nullptr;
    std::uint64_t sends = 0, receives = 0, requests = 0;
};
Start start;

void note_start(Kept &kept) {
    sim::Gateway &gw = shared_gateway();
    start.kept = &kept;
    fuzzcheck::save_state(start.state.data());
    start.kernel = host_kernel::Snapshot::marks();
    start.hook = check_rcv_hook;
    const sim::DriverCounters d = gw.driver();
    start.sends = d.macsend_calls;
    start.receives = d.rx_frames;
    start.requests = switch_request_count();
}

bool same_as_start() {
    if (start.kept == nullptr)
        return false;
    sim::Gateway &gw = shared_gateway();
    const sim::DriverCounters d = gw.driver();
    return fuzzcheck::state_is(start.state.data()) && check_rcv_hook == start.hook &&
           d.macsend_calls == start.sends && d.rx_frames == start.receives &&
           switch_request_count() == start.requests &&
           host_kernel::Snapshot::marks() == start.kernel;
}
} // namespace

sim::Gateway &boot(const Setup &s) {
    if (tracing())
        trace("boot: %s", setup_text(s).c_str());
    start.kept = nullptr;
    exit_left_out = false;
    resident = nullptr;
    sim::Gateway &gw = power_on(s);
    load_and_check(gw, s);
    return gw;
}

sim::Gateway &boot(const Setup &s, std::span<const std::uint8_t> bytes, SetupWrites writes) {
    const bool always_load = full_load();
    if (tracing())
        trace("boot: %s, %zu set-up bytes", setup_text(s).c_str(), bytes.size());
    const SetupKey key = key_of(s, bytes);
    start.kept = nullptr;

    auto &kept = after_writes().by_key;
    const auto found = always_load ? kept.end() : kept.find(key);
    sim::Gateway &gw = power_on(s, found != kept.end());
    if (found != kept.end()) {
        current_setup = s;
        const bool as_it_stands = exit_left_out && resident == &found->second;
        if (as_it_stands)
            found->second.gateway.restore_counts(gw);
        else if (exit_left_out)
            found->second.gateway.restore_skipping_exit(gw);
        else
            found->second.gateway.restore(gw);
        exit_left_out = false;
        resident = nullptr;
        set_straps(gw, s);
        if (as_it_stands)
            start.kept = &found->second; /* the gateway is still the one noted */
        else
            note_start(found->second);
        return gw;
    }
    exit_left_out = false;
    resident = nullptr;
    load_and_check(gw, s);
    const std::uint64_t requests_before = switch_request_count();
    writes(bytes);
    if (always_load)
        return gw;
    const sim::DriverCounters d = gw.driver();
    if (switch_request_count() != requests_before || d.rx_frames != 0 || d.macsend_calls != 0)
        return gw; /* the hardware or the LAN moved: not kept */
    /* Neither `resident` nor `start` names a kept set-up here: one may go. */
    Kept &now = after_writes().keep(key, sim::LoadSnapshot::take(gw, module_state()));
    note_start(now);
    return gw;
}

void reload() {
    start.kept = nullptr;
    exit_left_out = false;
    resident = nullptr;
    load_fresh(gateway(), current_setup);
}

// Fails when no input has booted yet; otherwise it returns the same object for the whole process.
sim::Gateway &gateway() {
    if (!booted)
        fail("no gateway booted");
    return shared_gateway();
}

void finish() {
    sim::Gateway &gw = gateway();
    if (finish_look != nullptr)
        finish_look();
    /* An input that changed nothing since its set-up came back leaves the
     * module in the snapshot's state: once its exit from there has been
     * run and checked, the exit is left out (the next restore overwrites
     * what it would change) and the checks below that do not need it still
     * run. */
    const bool unchanged = same_as_start();
    const bool leave_loaded = unchanged && start.kept->exit_checked && may_leave_loaded;
    if (tracing() && unchanged)
        trace("finish: nothing changed since the set-up, exit %s",
              leave_loaded ? "left out" : "run and checked for the set-up");
    if (!leave_loaded) {
        gw.unload();
        gw.lan().drain();
        FUZZ_CHECK(check_rcv_hook == nullptr, "the receive hook is still installed after unload");
    }
    const host_kernel::SkbCounters skb = host_kernel::skb_counters();
    FUZZ_CHECK(skb.live == 0, "%llu packet buffers leaked",
               static_cast<unsigned long long>(skb.live));
    FUZZ_CHECK(skb.double_frees == 0 && skb.unknown_frees == 0,
               "%llu double frees, %llu frees of unknown pointers",
               static_cast<unsigned long long>(skb.double_frees),
               static_cast<unsigned long long>(skb.unknown_frees));
    const host_kernel::MisuseCounts misuse = host_kernel::misuse_counts();
    if (!(misuse == host_kernel::MisuseCounts{})) {
        for (const std::string &line : host_kernel::misuse_log())
            std::fprintf(stderr, "misuse: %s\n", line.c_str());
        fail("the module misused the kernel API");
    }
    const sim::DriverCounters d = gw.driver();
    FUZZ_CHECK(d.consumed_not_freed == 0 && d.freed_but_passed == 0 && d.modified_passed == 0,
               "driver saw consumed-not-freed %llu, freed-but-passed %llu, modified %llu",
               static_cast<unsigned long long>(d.consumed_not_freed),
               static_cast<unsigned long long>(d.freed_but_passed),
               static_cast<unsigned long long>(d.modified_passed));
    if (unchanged)
        start.kept->exit_checked = true;
    exit_left_out = leave_loaded;
    resident = leave_loaded ? start.kept : nullptr;
    start.kept = nullptr;
    gw.lan().clear();
    gw.switch_chip().clear_failures();
    /* The registry keeps freed buffers' headers to catch double frees; the
     * next input's restore would drop them anyway. Dropping them here (every
     * check above has run, nothing is live) frees within the input what the
     * input allocated, so libFuzzer's leak detection does not take the
     * difference for a leak and run the input a second time. */
    host_kernel::reset_skbs();
}

bool left_loaded() {
    return exit_left_out;
}

void leave_unchanged_loaded(bool on) {
    may_leave_loaded = on;
}

void forget_setups() {
    if (exit_left_out)
        shared_gateway().unload();
    exit_left_out = false;
    resident = nullptr;
    start.kept = nullptr;
    after_writes().clear();
}

/* A hash to find a key and a byte comparison to confirm it. The hash reads
 * at most 64 bytes from each end: frames of one input differ early (header,
 * tags, marks) or are repeats, and the comparison settles the rest. */
std::uint32_t RejectedFrames::hash_of(unsigned selector, std::span<const std::uint8_t> bytes) {
    std::uint64_t h =
        (static_cast<std::uint64_t>(selector) << 32 | bytes.size()) * 0x9E3779B97F4A7C15ull;
    const std::size_t n = bytes.size();
    const std::size_t head = n < 64 ? n : 64;
    const std::size_t tail = n - head < 64 ? n - head : 64;
    auto mix = [&h](std::span<const std::uint8_t> part) {
        std::size_t i = 0;
        for (; i + 8 <= part.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, part.data() + i, 8);
            h = (h ^ w) * 0x100000001B3ull;
            h ^= h >> 29;
        }
        for (; i < part.size(); i++)
            h = (h ^ part[i]) * 0x100000001B3ull;
    };
    mix(bytes.first(head));
    mix(bytes.last(tail));
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

bool RejectedFrames::contains(unsigned selector, std::span<const std::uint8_t> bytes) const {
    if (bytes.empty() && selector < 32)
        return (empty_ >> selector) & 1u;
    if (used_ == 0)
        return false;
    const std::uint32_t hash = hash_of(selector, bytes);
    for (std::size_t i = hash % kSlots;; i = (i + 1) % kSlots) {
        const Slot &slot = slots_[i];
        if (slot.generation != generation_)
            return false;
        if (slot.hash == hash && slot.selector == selector && slot.length == bytes.size() &&
            fuzzcheck::same_bytes(slot.bytes, bytes.data(), bytes.size()))
            return true;
    }
}

void RejectedFrames::add(unsigned selector, std::span<const std::uint8_t> bytes) {
    if (bytes.empty() && selector < 32) {
        empty_ |= 1u << selector;
        return;
    }
    if (used_ >= kSlots / 2)
        return; /* half full at most, so that a search ends soon */
    const std::uint32_t hash = hash_of(selector, bytes);
    std::size_t i = hash % kSlots;
    while (slots_[i].generation == generation_)
        i = (i + 1) % kSlots;
    slots_[i] = {generation_, hash, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                 selector};
    used_++;
}

void RejectedFrames::clear() {
    empty_ = 0;
    if (used_ == 0)
        return;
    used_ = 0;
    if (++generation_ == 0) { /* wrapped: no slot may look current */
        slots_.fill({});
        generation_ = 1;
    }
}

namespace {
/* The comparison switches (fuzz_gateway.hpp), read once from the
 * environment; tests set them from the code. */
bool every_frame_on = std::getenv("LOOPDETECT_FUZZ_EVERY_FRAME") != nullptr;
bool timer_steps_on = std::getenv("LOOPDETECT_FUZZ_TIMER_STEPS") != nullptr;
} // namespace

bool every_frame() {
    return every_frame_on;
}
void set_every_frame(bool on) {
    every_frame_on = on;
}
bool timer_steps() {
    return timer_steps_on;
}
void set_timer_steps(bool on) {
    timer_steps_on = on;
}

void at_finish(void (*look)()) {
    finish_look = look;
}

void check_phys_follow_bits() {
    const sim::SwitchChip &chip = gateway().switch_chip();
    const u8 stats = det.lan_port_stats;
    for (int p = 1; p <= wiring->ports; p++) {
        const int phy = wiring->phys[static_cast<std::size_t>(p)];
        if (phy < 0)
            continue;
        const bool down = chip.powered_down(phy); /* the PHY's control register */
        const bool shut = (stats >> (p - 1)) & 1;
        FUZZ_CHECK(down == shut, "port %d: PHY %d is %s but lan_port_stats is 0x%02x", p, phy,
                   down ? "down" : "up", stats);
    }
}

bool tracing() {
    static const bool on = std::getenv("LOOPDETECT_FUZZ_TRACE") != nullptr;
    return on;
}

void trace(const char *fmt, ...) {
    if (!tracing())
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

extern "C" {
__attribute__((weak)) std::size_t __sanitizer_get_current_allocated_bytes();
__attribute__((weak)) std::size_t __sanitizer_get_heap_size();
__attribute__((weak)) std::size_t __sanitizer_get_free_bytes();
__attribute__((weak)) std::size_t __sanitizer_get_unmapped_bytes();
__attribute__((weak)) std::size_t __sanitizer_get_allocated_size(const volatile void *p);
__attribute__((weak)) int
__sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, std::size_t),
                                          void (*free_hook)(const volatile void *));
}

namespace {

/* LOOPDETECT_FUZZ_MEMSTATS=SECONDS: every SECONDS, one line on stderr with
 * the inputs run so far, the live heap, the allocator's heap, free and
 * unmapped bytes (AddressSanitizer keeps these near 0), resident memory,
 * the most bytes freed between the starts of two inputs (what the quarantine
 * must hold for a late use within an input to be reported) in the last
 * period and since the start, and the purges so far. The bytes are the
 * sizes asked for, as the quarantine counts them. */
unsigned long long purges = 0;

struct MemStats {
    std::int64_t every_ns = 0;
    std::int64_t start_ns = 0;
    std::int64_t next_ns = 0;
    unsigned long long inputs = 0;
    std::size_t most_recent = 0;
    std::size_t most_ever = 0;
};

std::atomic<std::size_t> freed_since_input{0};

__attribute__((no_sanitize("coverage"))) void count_free(const volatile void *p) {
    freed_since_input.fetch_add(__sanitizer_get_allocated_size(p), std::memory_order_relaxed);
}

__attribute__((no_sanitize("coverage"))) void ignore_malloc(const volatile void *, std::size_t) {}

__attribute__((no_sanitize("coverage"))) std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

/* Resident memory in KB from /proc/self/statm, without the heap. */
__attribute__((no_sanitize("coverage"))) long resident_kb() {
    char buf[128];
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    const char *rest = std::strchr(buf, ' ');
    return rest == nullptr ? -1
                           : std::strtol(rest + 1, nullptr, 10) * (sysconf(_SC_PAGESIZE) / 1024);
}

__attribute__((no_sanitize("coverage"))) MemStats *memstats_from_env() {
    static MemStats stats;
    const char *every = std::getenv("LOOPDETECT_FUZZ_MEMSTATS");
    if (every == nullptr || __sanitizer_install_malloc_and_free_hooks == nullptr ||
        __sanitizer_get_allocated_size == nullptr || __sanitizer_get_heap_size == nullptr)
        return nullptr;
    const double seconds = std::strtod(every, nullptr);
    if (!(seconds > 0) || __sanitizer_install_malloc_and_free_hooks(ignore_malloc, count_free) == 0)
        return nullptr;
    stats.every_ns = static_cast<std::int64_t>(seconds * 1e9);
    stats.start_ns = monotonic_ns();
    stats.next_ns = stats.start_ns + stats.every_ns;
    return &stats;
}

__attribute__((no_sanitize("coverage"))) void memstats_at_input(MemStats &s, std::int64_t now) {
    const std::size_t freed = freed_since_input.exchange(0, std::memory_order_relaxed);
    s.inputs++;
    s.most_recent = std::max(s.most_recent, freed);
    s.most_ever = std::max(s.most_ever, freed);
    if (now < s.next_ns)
        return;
    std::fprintf(
        stderr,
        "memstats: %.1f s, inputs %llu, live %zu KB, heap %zu KB, free %zu KB, unmapped %zu KB, "
        "rss %ld KB, most freed by an input %zu KB (since start %zu KB), purges %llu\n",
        static_cast<double>(now - s.start_ns) / 1e9, s.inputs,
        __sanitizer_get_current_allocated_bytes() / 1024, __sanitizer_get_heap_size() / 1024,
        __sanitizer_get_free_bytes() / 1024, __sanitizer_get_unmapped_bytes() / 1024, resident_kb(),
        s.most_recent / 1024, s.most_ever / 1024, purges);
    s.most_recent = 0;
    s.next_ns = now + s.every_ns;
}

} // namespace

/* Freed memory given back between inputs, at most every 100 ms, or every
 * LOOPDETECT_FUZZ_PURGE_MS. AddressSanitizer holds freed blocks in its
 * quarantine so that a late use is reported, and each size class keeps the
 * most memory it ever held. As the quarantine is first in, first out, every
 * block of a class comes round again and keeps its page resident, and which
 * classes fill it follows the inputs (the harness's kept set-ups, libFuzzer's
 * copies of its inputs, strings and texts). So class after class reached its
 * own peak and resident memory climbed towards the sum of those peaks while
 * the live heap stayed flat. libFuzzer empties the quarantine itself only
 * once resident memory passes half of -rss_limit_mb (1 GB here).
 *
 * Emptying it (__sanitizer_purge_allocator) gives the free pages back and
 * the next inputs fault them in again: with the 32-MB quarantine every 100
 * ms that cost the receive hook 16% of its time. So run-fuzzers.sh sizes the
 * quarantine per target and sets the interval with it: the receive hook
 * and the control files hold 4 MB and never empty it (flat by itself),
 * scenarios 32 MB every 100 ms. What is caught stays as it was: the
 * quarantine is emptied only between inputs, and within an input it holds
 * every block the input frees (the most freed between two input starts in
 * 5- and 10-minute runs, LOOPDETECT_FUZZ_MEMSTATS above: 1.4 MB in the
 * receive hook, once, in the first 30 s, under 400 KB after it, 2.3 MB in the
 * control files, 9 MB in scenarios, 19 MB once); nothing one input
 * frees can be reached from the next (boot restores the module's state, the
 * kernel and the LAN).
 *
 * No coverage feedback from this bookkeeping: whether an input starts with a
 * purge depends on the wall clock, and libFuzzer would take the clock's
 * values and branches for something the input did. */
namespace {
__attribute__((no_sanitize("coverage"))) std::int64_t purge_interval_ns() {
    const char *ms = std::getenv("LOOPDETECT_FUZZ_PURGE_MS");
    char *end = nullptr;
    const long long n = ms == nullptr ? -1 : std::strtoll(ms, &end, 10);
    if (n < 0 || end == ms || *end != '\0')
        return 100'000'000; /* unset or not a number: the default */
    return n == 0 ? -1 : n * 1'000'000LL;
}
} // namespace

__attribute__((no_sanitize("coverage"), noinline)) void purge_between_inputs() {
    static const std::int64_t interval_ns = purge_interval_ns();
    static std::int64_t last = 0;
    static MemStats *const stats = memstats_from_env();
    if (__sanitizer_purge_allocator == nullptr)
        return;
    const std::int64_t now = monotonic_ns();
    if (stats != nullptr)
        memstats_at_input(*stats, now);
    if (interval_ns < 0 || now - last < interval_ns)
        return;
    __sanitizer_purge_allocator();
    purges++;
    last = now;
}

int write_raw(fuzzcheck::ControlFile f, std::span<const char> bytes, bool copy_fails) {
    // The failure is armed for the first copy, directly before the write, so no other copy can use
    // it up.
    if (copy_fails)
        host_kernel::fail_copy_from_user_nth(1);
    const int result = host_kernel::write_proc_file_raw(fuzzcheck::control_path(f), bytes);
    host_kernel::fail_copy_from_user_nth(0); /* a handler that never copied leaves it armed */
    return result;
}

} // namespace fuzzgw
