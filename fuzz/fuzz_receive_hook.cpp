/* fuzz_receive_hook.cpp - frames of any length and content into the receive
 * hook of a loaded simulated gateway, in every hardware profile and layout.
 *
 * Input:
 *   byte 0   SoC straps (hardware profile), byte 1 layout/edition/ports
 *            (fuzz_gateway.hpp)
 *   byte 2   acceptance flags to clear, bit p-1 for port p (loop_lanstatus)
 *   byte 3   detect mask, complemented (0 keeps every port)
 *   byte 4   auto-shut mask, complemented
 *   byte 5   bit 0 detection off, bit 1 EtherType 0x88B5
 *   then frames: marker selector, length (16 bits, little-endian, mod 1600),
 *   the frame's bytes (fewer at the end of the input)
 *
 * After every frame: the hook's answer is the reference verdict; a rejected
 * frame is untouched, still live and changed nothing; a consumed one was
 * freed exactly once and shut the port the rules name; port_status mirrors
 * lan_port_stats and every PHY follows its bit (checked after the set-up and
 * after each consumed frame: a rejected one provably changed neither). The buffer ends exactly at
 * the frame's length, so a read past it is an AddressSanitizer report.
 *
 * A frame whose selector class and bytes are those of a frame the hook
 * rejected since the set-up or the last consumed frame is not run again
 * (fuzzgw::RejectedFrames says why its answer is known);
 * LOOPDETECT_FUZZ_EVERY_FRAME=1 runs it. */
#include "fuzz_gateway.hpp"

#include "host_kernel/host_kernel.hpp"
#include "host_kernel/snapshot.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

using fuzzcheck::ControlFile;

namespace {

/* First control-block word by selector: no marker, ports 1..11 as the driver
 * marks them, and words close to a marker that are none. */
__attribute__((noinline)) u32 marker_word(unsigned selector) {
    const unsigned s = selector % 16;
    if (s == 0)
        return 0;
    if (s <= 11)
        return sim::ingress_marker(static_cast<int>(s));
    static constexpr std::array<u32, 4> odd = {0x3262000C, 0x326200B0, 0xFFFFFFFF, 0x32620008};
    return odd[s - 12];
}

/* The set-up writes of bytes 2..5 (fuzzgw::boot keeps what they leave). */
void configure(std::span<const std::uint8_t> bytes) {
    const std::uint8_t cleared = bytes[0];
    const std::uint8_t detect = static_cast<std::uint8_t>(~bytes[1]);
    const std::uint8_t shut = static_cast<std::uint8_t>(~bytes[2]);
    const std::uint8_t flags = bytes[3];
    char line[64];
    for (int p = 1; p <= 8; p++) {
        if (!(cleared & (1u << (p - 1))))
            continue;
        const int n = std::snprintf(line, sizeof line, "%d  0\n", p - 1);
        fuzzgw::write_raw(ControlFile::LoopLanstatus, {line, static_cast<std::size_t>(n)}, false);
    }
    int n = std::snprintf(line, sizeof line, "5  0x%x\n", detect);
    fuzzgw::write_raw(ControlFile::LoopDetect, {line, static_cast<std::size_t>(n)}, false);
    n = std::snprintf(line, sizeof line, "6  0x%x\n", shut);
    fuzzgw::write_raw(ControlFile::LoopDetect, {line, static_cast<std::size_t>(n)}, false);
    if (flags & 0x01) {
        static constexpr char off[] = "0  No\n";
        fuzzgw::write_raw(ControlFile::LoopDetect, {off, sizeof off - 1}, false);
    }
    if (flags & 0x02) {
        static constexpr char type[] = "4  0x88B5\n";
        fuzzgw::write_raw(ControlFile::LoopDetect, {type, sizeof type - 1}, false);
    }
}

/* The buffer is as make_skb and set_cb_word made it: the frame's bytes with
 * no head or tail room, no header marks, protocol 0, the control block zero
 * but its first word, no platform flags. Read in place, in one call, the
 * fields a snapshot of the buffer would take. */
bool as_made(const struct sk_buff *skb, std::span<const u8> frame, u32 cb_word) {
    std::array<u8, host_kernel::kSkbCbSize> cb{};
    std::memcpy(cb.data(), &cb_word, sizeof cb_word);
    const host_kernel::SkbView v = host_kernel::skb_view(skb);
    return v.bytes.size() == frame.size() &&
           fuzzcheck::same_bytes(v.bytes.data(), frame.data(), frame.size()) && v.headroom == 0 &&
           v.tailroom == 0 && !v.mac_offset && !v.network_offset && v.protocol == 0 &&
           fuzzcheck::same_bytes(cb.data(), v.cb.data(), cb.size()) && v.platform_flags == 0;
}

/* The detector's state as the checks last saw it, and the classifier's view
 * of it. Both equal what det gives before every frame: they are taken after
 * the set-up and again after each consumed frame, and a rejected frame is
 * proven (compared byte for byte) to leave det as it was. So a frame costs
 * one comparison of the state instead of a copy and a comparison. */
struct Seen {
    std::vector<u8> state = std::vector<u8>(sizeof det);
    fuzzcheck::ClassifierView view{};
    /* The driver's send count after the set-up: no frame may send. The
     * count only grows within an input, so it is compared once at the end
     * (after every frame when tracing, to name the frame). */
    std::uint64_t sends = 0;
    /* Switch requests made so far: nothing between two frames makes one, so
     * the count after a frame is the count before the next. */
    std::uint64_t requests = 0;

    void take(hw_profile profile) {
        std::memcpy(state.data(), &det, sizeof det);
        view = fuzzcheck::classifier_view(profile);
    }
    bool unchanged() const { return fuzzcheck::state_is(state.data()); }
};

void check_no_send(const Seen &seen) {
    FUZZ_CHECK(fuzzgw::gateway().driver().macsend_calls == seen.sends, "the hook sent a frame");
}

/* Runs one frame and checks it; true when the hook consumed it. */
bool one_frame(const fuzzgw::Setup &setup, Seen &seen, std::span<const u8> frame, u32 cb_word) {
    const fuzzcheck::ClassifierView &view = seen.view;
    const fuzzcheck::Verdict want = fuzzcheck::expected_verdict(view, frame, cb_word);

    struct sk_buff *skb = host_kernel::make_skb(frame);
    host_kernel::set_cb_word(skb, cb_word);
    const std::uint64_t freed_before = host_kernel::skb_frees().freed;
    const std::uint64_t requests_before = seen.requests;
    const u8 stats_before = det.lan_port_stats;

    const u32 result = check_rcv_hook(skb);

    if (fuzzgw::tracing())
        fuzzgw::trace("frame %zu bytes, marker 0x%08x: hook %u, expected %s (source %u ingress "
                      "%u shut %u), lan_port_stats 0x%02x",
                      frame.size(), cb_word, result, want.consumed ? "consumed" : "rejected",
                      want.source, want.ingress, want.shut, det.lan_port_stats);
    FUZZ_CHECK(result == 0 || result == 1, "hook answered %u", result);
    FUZZ_CHECK((result == 1) == want.consumed,
               "%s: hook answered %u for a %zu-byte frame, marker 0x%08x; the rules say %s",
               fuzzgw::setup_text(setup).c_str(), result, frame.size(), cb_word,
               want.consumed ? "consumed" : "rejected");
    if (fuzzgw::tracing())
        check_no_send(seen);
    const host_kernel::SkbFrees skb_after = host_kernel::skb_frees();
    FUZZ_CHECK(skb_after.double_frees == 0 && skb_after.unknown_frees == 0,
               "the hook freed a buffer twice or freed a stranger");

    if (result == 0) {
        FUZZ_CHECK(host_kernel::skb_is_live(skb), "a rejected frame was freed");
        FUZZ_CHECK(as_made(skb, frame, cb_word), "a rejected frame was changed");
        FUZZ_CHECK(skb_after.freed == freed_before, "a rejected frame freed some buffer");
        FUZZ_CHECK(seen.unchanged(), "a rejected frame changed the detector's state");
        FUZZ_CHECK(fuzzgw::switch_request_count() == requests_before,
                   "a rejected frame made a switch request");
        kfree_skb(skb);
        /* Nothing the invariants below read has changed (state compared
         * above, no switch request made): they still hold as checked after
         * the previous frame or the set-up, and `seen` is still det. */
        return false;
    }
    FUZZ_CHECK(!host_kernel::skb_is_live(skb), "a consumed frame is still live");
    FUZZ_CHECK(skb_after.freed == freed_before + 1, "a consumed frame freed %llu buffers",
               static_cast<unsigned long long>(skb_after.freed - freed_before));
    const u8 stats = det.lan_port_stats;
    if (want.shut) {
        FUZZ_CHECK(stats == (stats_before | port_bit(want.shut)),
                   "source %u ingress %u: lan_port_stats 0x%02x -> 0x%02x, port %u expected",
                   want.source, want.ingress, stats_before, stats, want.shut);
    } else {
        FUZZ_CHECK(stats == stats_before, "source %u ingress %u shut a port outside the masks",
                   want.source, want.ingress);
    }
    const bool eight = setup.eight_port;
    const char *types = eight ? det.eth_loop_type_8port : det.eth_loop_type;
    const char *types_before = reinterpret_cast<const char *>(seen.state.data()) +
                               (eight ? offsetof(detector_state, eth_loop_type_8port)
                                      : offsetof(detector_state, eth_loop_type));
    const u32 slots = eight ? 8 : 4;
    for (u32 p = 1; p <= slots; p++) {
        const bool recorded =
            (p == want.ingress || p == want.source) && (view.detect_mask & port_bit(p));
        const char expect = recorded ? want.loop_type : types_before[p - 1];
        FUZZ_CHECK(types[p - 1] == expect, "loop type of port %u is '%c', expected '%c'", p,
                   types[p - 1], expect);
    }
    fuzzcheck::check_port_invariants(true);
    fuzzgw::check_phys_follow_bits();
    seen.take(setup.strap->profile);
    seen.requests = fuzzgw::switch_request_count();
    return true;
}

/* The frames, each run and checked, but for repeats of a rejected one (the
 * memo, unless every frame is to run). No coverage feedback from here (the
 * ignore list): the memo's lookups and the loop's count would be features of
 * the input's length, not of anything the module did.
 *
 * A repeat is skipped only while the kernel's change marks are as they were
 * when the memo was last emptied: every change to the timers, the clock, the
 * proc registry, the log or the misuse counts moves them for good, so equal
 * marks say that no frame recorded since logged, armed a timer or the like.
 * If they moved, the memo is emptied (which frame moved them is not known)
 * and the frame runs. The marks are read when the memo is emptied and at the
 * first repeat after a frame run, not after every frame. */
__attribute__((noinline)) void run_frames(const fuzzgw::Setup &setup, Seen &seen,
                                          fuzzgw::Reader &in) {
    static fuzzgw::RejectedFrames rejected;
    rejected.clear();
    const bool memo = !fuzzgw::every_frame();
    host_kernel::Snapshot::Marks since{}; /* the marks when the memo was emptied */
    bool still = true; /* known to be those still: read since the last frame run */
    if (memo)
        since = host_kernel::Snapshot::marks();
    while (!in.empty()) {
        const unsigned selector = in.u8() % 16u; /* all marker_word looks at */
        const std::size_t len = in.u16() % 1600;
        const auto frame = in.bytes(len);
        if (memo && rejected.contains(selector, frame)) {
            bool skip = true;
            if (!still) {
                const host_kernel::Snapshot::Marks now = host_kernel::Snapshot::marks();
                if (!(now == since)) {
                    rejected.clear();
                    since = now;
                    skip = false;
                }
                still = true;
            }
            if (skip) {
                if (fuzzgw::tracing())
                    fuzzgw::trace("frame %zu bytes, selector %u: a repeat of a rejected one, "
                                  "skipped",
                                  frame.size(), selector);
                continue;
            }
        }
        const bool consumed = one_frame(setup, seen, frame, marker_word(selector));
        if (!memo)
            continue;
        if (consumed) {
            rejected.clear();
            since = host_kernel::Snapshot::marks();
            still = true;
        } else {
            rejected.add(selector, frame);
            still = false;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzzgw::purge_between_inputs();
    fuzzgw::Reader in({data, size});
    const fuzzgw::Setup setup = fuzzgw::decode_setup(in);
    std::array<std::uint8_t, 4> config;
    for (std::uint8_t &b : config)
        b = in.u8();
    config[3] &= 0x03; /* the flags byte's other bits mean nothing */
    fuzzgw::boot(setup, config, configure);
    fuzzcheck::check_port_invariants(true);
    fuzzgw::check_phys_follow_bits();
    static Seen seen;
    seen.take(setup.strap->profile);
    seen.sends = fuzzgw::gateway().driver().macsend_calls;
    seen.requests = fuzzgw::switch_request_count();

    run_frames(setup, seen, in);
    check_no_send(seen);
    fuzzcheck::check_read_shapes();
    fuzzgw::finish();
    return 0;
}
