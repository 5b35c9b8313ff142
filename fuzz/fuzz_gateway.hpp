/* fuzz_gateway.hpp - a simulated gateway for one fuzz input: the set-up
 * decoded from the input's first bytes, a fresh module load, and the checks
 * every input ends with (module unloaded, or left loaded when the input
 * provably changed nothing; no buffer leaked or freed twice, no kernel-API
 * misuse). */
#pragma once

#include "checks.hpp"

#include "sim/gateway.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fuzzgw {

/* Reads the input front to back; past its end every value is 0. */
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return pos_ >= data_.size(); }
    std::size_t left() const { return empty() ? 0 : data_.size() - pos_; }
    std::uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
    /* Up to n bytes, fewer at the end of the input. */
    std::span<const std::uint8_t> bytes(std::size_t n);

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

/* Gateway set-up from two bytes:
 *   strap: SoC register values, index into fuzzcheck::profile_straps()
 *   shape: bit 0 eight-port layout, bit 1 operator edition, bit 2 reversed
 *          switch ports, bits 3..5 port-map entries (0..6, 7 reads as 4) */
struct Setup {
    const fuzzcheck::ProfileStrap *strap;
    bool eight_port;
    bool operator_edition;
    bool reverse;
    int ports;
};
Setup decode_setup(Reader &in);
std::string setup_text(const Setup &s);

/* Station MAC every fuzz gateway has in its flash (seeds carry it). */
constexpr sim::Mac kStationMac = {0x02, 0x4C, 0x44, 0x00, 0x00, 0x01};

/* Constructs the gateway, loads the module and sets the strap registers.
 * The module is loaded for real once per layout; later inputs of that layout
 * get the gateway back to the state that load left (sim/snapshot.hpp), which
 * is the same state at a fraction of the cost. LOOPDETECT_FUZZ_FULL_LOAD=1 in
 * the environment loads for every input instead, to compare. */
sim::Gateway &boot(const Setup &s);
/* An input's set-up writes: control-file writes made right after boot, from
 * nothing but the bytes they are given. */
using SetupWrites = void (*)(std::span<const std::uint8_t> bytes);
/* boot(s), then writes(bytes). The first input of a set-up and bytes runs
 * the writes and keeps the gateway they leave (a load snapshot taken after
 * them: module, kernel, SoC read counts); later inputs of the same set-up
 * and bytes get that gateway back instead of running them. Only writes that
 * made no switch request, sent nor received nothing are kept: the hardware
 * they leave is then the power-on hardware each boot starts from, with the
 * set-up's straps, and a restored gateway is the one the writes gave.
 * LOOPDETECT_FUZZ_FULL_LOAD=1 runs the writes for every input. */
sim::Gateway &boot(const Setup &s, std::span<const std::uint8_t> bytes, SetupWrites writes);
sim::Gateway &gateway();
/* Unloads and loads the module again on the booted set-up (from its
 * snapshot, as boot does): a fresh kernel and module, the hardware kept. */
void reload();

/* Switch requests made since the gateway was built (the fuzz gateway's
 * switch keeps no request log; this count costs nothing to read). */
std::uint64_t switch_request_count();

/* Unloads, lets every queued frame land and checks nothing leaked. An
 * input that changed nothing since its set-up came back from a kept
 * snapshot (boot with writes), once that snapshot's unload has been run and
 * checked, leaves the module loaded instead: the unload's outcome from that
 * state is known, and the next boot goes on from the gateway as it stands
 * (fuzz_gateway.cpp says how). The checks that need no unload still run. */
void finish();
/* The last finish left the module loaded. */
bool left_loaded();
/* For tests of the above: off, every finish unloads and every boot
 * restores in full. On by default. */
void leave_unchanged_loaded(bool on);
/* Every kept set-up forgotten: the next input of each runs its writes. */
void forget_setups();

/* Frames of one input the hook rejected since its set-up or its last
 * consumed frame, by exact key: the selector's class (which decides the
 * control-block word), the length and the bytes. Between two consumed frames
 * the module's state does not move (a rejected frame is proven to leave it
 * as it was), no time passes and the platform the hook reads stays as it
 * is, so a frame with the key of one recorded here gets the same answer
 * again and leaves everything as it was: running it again checks nothing
 * new. What the module's state does not cover (the kernel's timers, log,
 * proc entries) is the caller's to watch: the receive-hook target skips a
 * frame found here only while the kernel's change marks have not moved since
 * the last clear(). The keys point into the input, which lives for the call;
 * clear() before each input and after each consumed frame. */
class RejectedFrames {
  public:
    bool contains(unsigned selector, std::span<const std::uint8_t> bytes) const;
    /* Full: nothing more recorded (a frame not found is run, as without). */
    void add(unsigned selector, std::span<const std::uint8_t> bytes);
    void clear();

  private:
    static constexpr std::size_t kSlots = 2048; /* an input of 4,096 bytes has 1,366 frames */
    struct Slot {
        std::uint32_t generation;
        std::uint32_t hash;
        const std::uint8_t *bytes;
        std::uint32_t length;
        std::uint32_t selector;
    };
    static std::uint32_t hash_of(unsigned selector, std::span<const std::uint8_t> bytes);
    /* Empty frames (most of what libFuzzer's inputs hold) by selector class
     * below 32, bit per class: no hash, no slot. */
    std::uint32_t empty_ = 0;
    std::array<Slot, kSlots> slots_{};
    std::uint32_t generation_ = 1; /* a slot of another generation is empty */
    std::size_t used_ = 0;
};

/* LOOPDETECT_FUZZ_EVERY_FRAME=1 in the environment (read once): every frame
 * is run, none skipped as a repeat of a rejected one (to compare). */
bool every_frame();
/* For tests: the same, set from the code. */
void set_every_frame(bool on);

/* LOOPDETECT_FUZZ_TIMER_STEPS=1 in the environment (read once): the scenario
 * target runs to the next timer in its 10-s steps even when nothing can make
 * a frame before it (to compare). */
bool timer_steps();
/* For tests: the same, set from the code. */
void set_timer_steps(bool on);

/* For tests: called first thing in finish(), on the gateway as the input
 * left it (null: nothing). */
void at_finish(void (*look)());

/* Called first by every input: gives AddressSanitizer's quarantine back to
 * the system, at most every 100 ms or every LOOPDETECT_FUZZ_PURGE_MS
 * (fuzz_gateway.cpp says why). */
void purge_between_inputs();

/* Every PHY of ports 1..port_count() is powered down exactly when its bit in
 * lan_port_stats is set. */
void check_phys_follow_bits();

/* LOOPDETECT_FUZZ_TRACE=1 in the environment: one line per step on stderr,
 * for reading what a crashing input does. */
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Tracing is on: for a step whose line costs something to build. */
bool tracing();

/* ---- writing to control files from inside a fuzz input ---- */
int write_raw(fuzzcheck::ControlFile f, std::span<const char> bytes, bool copy_fails);

} // namespace fuzzgw
