/* fuzz_scenario.cpp - short operation sequences on a simulated gateway with a
 * LAN: frames arriving, time passing, timers expiring, control-file writes,
 * cables, loop devices, hubs and hosts coming and going, failures injected
 * into the kernel and the switch, the module reloaded.
 *
 * Input: byte 0 SoC straps, byte 1 layout/edition/ports (fuzz_gateway.hpp),
 * then up to kMaxOps operations (fewer once the input has used up its frame
 * budget, see below), each an op byte (bits 0..2 the kind) and its argument
 * bytes:
 *   0 time step      1 byte: 1 + 10 * b ticks
 *   1 timer expiry   -: run to the next pending timer and fire it
 *   2 LAN change     2 bytes: what, ports
 *   3 control write  2 bytes: template, value (or a raw text: length, bytes)
 *   4 frame          2 bytes: port, what (probe for a port, foreign, raw: length, bytes)
 *   5 failure        2 bytes: which, n
 *   6 reload         -: unload and load the module again
 *   7 host           2 bytes: where, what it sends
 *
 * After every operation, with every frame on the wire delivered: port_status
 * mirrors lan_port_stats, every shut port that is awake has its recovery
 * pending, every PHY is down exactly when its port's bit is set (until a
 * failed switch request makes the hardware and the bookkeeping part), no
 * packet buffer is alive, and a control-file write returned what the rules
 * say. The input ends with the module unloaded and nothing leaked. */
#include "fuzz_gateway.hpp"

#include "host_kernel/host_kernel.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using fuzzcheck::ControlFile;

namespace {

constexpr int kMaxOps = 48;
/* Frames the gateway may receive in one input before it takes no more
 * operations (nor goes on with a long run to the next timer): a loop with a
 * short recovery period storms every second, and one such input ran 400
 * simulated seconds, 350,000 frames and 12 s (against a libFuzzer timeout of
 * 20 s). The corpus's inputs stay under 26,000. */
constexpr std::uint64_t kMaxFramesPerInput = 30000;
/* And frames the LAN may carry, whatever becomes of them: with every port
 * shut, a host's frames are lost at the dark PHYs and the gateway receives
 * none, and a run to a timer 96 simulated days ahead carried 41 million of
 * them (a campaign's timeout). A received frame is carried too, so this
 * bounds only inputs whose frames mostly end elsewhere. */
constexpr std::uint64_t kMaxCarriedPerInput = 300000;
constexpr int kMaxHosts = 2;
constexpr host_kernel::Tick kMinHostPeriod = 20;

struct Run {
    fuzzgw::Setup setup;
    bool phys_trusted = true; /* no switch request has failed in this input */
    bool copy_fails = false;  /* the next control write's user copy fails */
    int hosts = 0;
    std::vector<sim::ElementId> elements;
    std::uint64_t received_before_reload = 0;
    std::uint64_t carried_before_reload = 0;
};

sim::Gateway &gw() {
    return fuzzgw::gateway();
}

/* Frames the gateway has received in this input. */
std::uint64_t received(const Run &run) {
    return run.received_before_reload + gw().driver().rx_frames;
}

/* Frames the LAN has carried in this input. */
std::uint64_t carried(const Run &run) {
    return run.carried_before_reload + gw().lan().frames_carried();
}

/* The input may go on: its frame budget is not used up. */
bool within_budget(const Run &run) {
    return received(run) < kMaxFramesPerInput && carried(run) < kMaxCarriedPerInput;
}

int port_of(std::uint8_t b) {
    const int n = gw().port_count();
    return n == 0 ? 1 : 1 + b % n;
}

bool free_port(int p) {
    return p >= 1 && p <= gw().port_count() && !gw().lan().plugged_into(p);
}

void lan_change(Run &run, fuzzgw::Reader &in) {
    const std::uint8_t what = in.u8();
    const std::uint8_t ports = in.u8();
    const int a = port_of(ports & 0x0F), b = port_of(ports >> 4);
    sim::Lan &lan = gw().lan();
    switch (what % 5) {
    case 0: /* cable between two ports */
        if (a != b && free_port(a) && free_port(b))
            run.elements.push_back(lan.cable(sim::Attach::port(a), sim::Attach::port(b)));
        break;
    case 1: /* a looped device */
        if (free_port(a))
            run.elements.push_back(lan.loop_device(sim::Attach::port(a)));
        break;
    case 2: { /* a hub on the free ports of a mask, with a looped device on it */
        const sim::ElementId hub = lan.hub();
        run.elements.push_back(hub);
        for (int p = 1; p <= gw().port_count() && p <= 8; p++)
            if ((ports >> (p - 1)) & 1 && free_port(p))
                lan.cable(sim::Attach::port(p), sim::Attach::hub(hub));
        if (what & 0x80)
            lan.loop_device(sim::Attach::hub(hub));
        break;
    }
    case 3: /* unplug something */
        if (!run.elements.empty()) {
            const std::size_t i = ports % run.elements.size();
            lan.remove(run.elements[i]);
            run.elements.erase(run.elements.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
    default: /* everything out */
        lan.clear();
        run.elements.clear();
        run.hosts = 0;
        break;
    }
}

/* A control-file line from a template, or raw text from the input. */
std::pair<ControlFile, std::string> control_line(fuzzgw::Reader &in) {
    static constexpr std::array<const char *, 8> vlan = {
        "untagged", "100", "100/200,300", "5,6,7", "abc", "0/0", ",", "4095/1/7"};
    static constexpr std::array<u16, 4> types = {0xFFFA, 0x88B5, 0, 0x8100};
    const std::uint8_t t = in.u8();
    const std::uint8_t v = in.u8();
    char line[64];
    switch (t % 10) {
    case 0:
        std::snprintf(line, sizeof line, "0  %s", v & 1 ? "Yes" : "No");
        break;
    case 1:
        std::snprintf(line, sizeof line, "1  %u", v % 20);
        break;
    case 2:
        std::snprintf(line, sizeof line, "2  %u", v % 8 == 7 ? 300u : v % 40);
        break;
    case 3:
        std::snprintf(line, sizeof line, "3  %s", vlan[v % vlan.size()]);
        break;
    case 4:
        std::snprintf(line, sizeof line, "4  0x%X", types[v % types.size()]);
        break;
    case 5:
        std::snprintf(line, sizeof line, "5  0x%x", v);
        break;
    case 6:
        std::snprintf(line, sizeof line, "6  0x%x", v);
        break;
    case 7:
        std::snprintf(line, sizeof line, "%d  %d", v % 8, (v >> 3) & 1);
        return {ControlFile::LoopLanstatus, line};
    case 8:
        std::snprintf(line, sizeof line, "%d  %d", v % 9, (v >> 4) % 3);
        return {ControlFile::OperateLanport, line};
    default: {
        const auto raw = in.bytes(v);
        static constexpr ControlFile files[3] = {
            ControlFile::LoopDetect, ControlFile::LoopLanstatus, ControlFile::OperateLanport};
        return {files[t / 10 % 3],
                std::string(reinterpret_cast<const char *>(raw.data()), raw.size())};
    }
    }
    return {ControlFile::LoopDetect, line};
}

void control_write(Run &run, fuzzgw::Reader &in) {
    auto [file, text] = control_line(in);
    if (file == ControlFile::LoopDetect || file == ControlFile::LoopLanstatus ||
        file == ControlFile::OperateLanport)
        text += '\n';
    const std::span<const char> bytes(text.data(), text.size());
    const bool copy_fails = run.copy_fails;
    run.copy_fails = false;
    const fuzzcheck::WriteExpectation want = fuzzcheck::expected_write(file, bytes, copy_fails);
    const int result = fuzzgw::write_raw(file, bytes, copy_fails);
    gw().lan().drain();
    FUZZ_CHECK(result == want.result, "writing \"%s\" to %s returned %d, expected %d",
               fuzzcheck::handler_text(bytes).c_str(), fuzzcheck::control_path(file), result,
               want.result);
}

void frame_in(fuzzgw::Reader &in) {
    const int port = port_of(in.u8());
    const std::uint8_t what = in.u8();
    sim::Bytes frame;
    std::array<u16, 2> tags = {static_cast<u16>(det.vlan_entries[0].first & 0xFFF), 7};
    const u16 type = (what & 0x40) ? det.EthernetType : sim::kProbeEtherType;
    switch (what % 4) {
    case 0: /* our own probe, for some port, maybe tagged */
        frame = sim::probe_frame(fuzzgw::kStationMac, static_cast<u8>(1u << ((what >> 2) % 8)),
                                 type, std::span<const u16>(tags.data(), (what >> 5) % 3));
        break;
    case 1: /* another station's probe */
        frame = sim::probe_frame({0x02, 0, 0, 0, 0, 0x77}, static_cast<u8>(1u << ((what >> 2) % 8)),
                                 type);
        break;
    case 2: /* ordinary traffic */
        frame = sim::broadcast_frame({0x02, 0, 0, 0, 0, 0x42});
        break;
    default: { /* anything */
        const auto raw = in.bytes(in.u8());
        frame.assign(raw.begin(), raw.end());
        break;
    }
    }
    gw().receive(port, frame);
}

void failure(Run &run, fuzzgw::Reader &in) {
    const std::uint8_t which = in.u8();
    const unsigned n = 1 + in.u8() % 8;
    switch (which % 6) {
    case 0:
        host_kernel::fail_nth(host_kernel::SkbOp::Alloc, n);
        break;
    case 1:
        host_kernel::fail_nth(host_kernel::SkbOp::Copy, n);
        break;
    case 2:
        host_kernel::fail_nth(host_kernel::SkbOp::VlanTag, n);
        break;
    case 3:
        run.copy_fails = true;
        break;
    default: {
        static constexpr u32 cmds[4] = {sim::kSwitchPortToPhy, sim::kSwitchMiiRead,
                                        sim::kSwitchMiiWrite, sim::kSwitchShutdownNotice};
        const u32 cmd = cmds[(which >> 3) % 4];
        gw().switch_chip().fail_next(cmd, n);
        /* A lost lookup, read or write leaves the PHY where it was while the
         * bookkeeping moves on: from here on the two may differ. */
        if (cmd != sim::kSwitchShutdownNotice)
            run.phys_trusted = false;
        break;
    }
    }
}

void add_host(Run &run, fuzzgw::Reader &in) {
    const std::uint8_t where = in.u8();
    const std::uint8_t what = in.u8();
    if (run.hosts >= kMaxHosts)
        return;
    sim::HostConfig h;
    h.mac = {0x02, 0, 0, 0, 0x10, static_cast<u8>(run.hosts + 1)};
    h.sends = (what & 1) ? sim::HostConfig::Sends::ForeignProbe : sim::HostConfig::Sends::Broadcast;
    h.period = kMinHostPeriod + (what >> 1) * 4u;
    h.port_bit = static_cast<u8>(1u << (what % 8));
    const int p = port_of(where);
    if (free_port(p)) {
        run.elements.push_back(gw().lan().host(sim::Attach::port(p), h));
        run.hosts++;
    }
}

/* Runs to the next pending timer and fires it, in steps of at most
 * kTimerStep, ending early at the input's frame budget: a period written as
 * 8,321,474 s put the next timer 96 simulated days ahead, and a host sending
 * every 20 ticks made ten million frames (a minute) in that one operation;
 * with every port shut, 41 million that no port received. */
constexpr host_kernel::Tick kTimerStep = 10 * HZ;

/* Whether nothing can make a frame before the timer due at `next`: none is
 * on the wire and no host sends before it. A run there then needs no steps,
 * as the budget cannot move: a timer 96 days ahead on a LAN without hosts
 * was 830,000 empty steps of kTimerStep, most of a replay's time.
 * LOOPDETECT_FUZZ_TIMER_STEPS=1 takes the steps all the same (to compare). */
bool quiet_before(host_kernel::Tick next) {
    if (gw().lan().in_flight() != 0)
        return false;
    const std::optional<host_kernel::Tick> host_due = gw().lan().next_event();
    return !host_due || *host_due >= next;
}

void fire_next_timer(const Run &run) {
    const auto next = host_kernel::next_timer_tick();
    if (!next)
        return;
    host_kernel::Tick now = host_kernel::now_ticks();
    if (*next <= now) {
        gw().run(1);
        return;
    }
    while (now < *next && within_budget(run)) {
        const bool one_step = !fuzzgw::timer_steps() && quiet_before(*next);
        gw().run(one_step ? *next - now : std::min(*next - now, kTimerStep));
        now = host_kernel::now_ticks();
    }
}

void check_quiet(const Run &run) {
    FUZZ_CHECK(gw().lan().in_flight() == 0, "frames left on the wire after an operation");
    FUZZ_CHECK(host_kernel::skb_live_count() == 0, "%llu packet buffers alive between events",
               static_cast<unsigned long long>(host_kernel::skb_live_count()));
    fuzzcheck::check_port_invariants(true);
    if (run.phys_trusted)
        fuzzgw::check_phys_follow_bits();
}

} // namespace

/* Packet buffers' data areas come from the host kernel's pool (fuzz_gateway
 * turns it on), and a freed one is handed out again only after this many
 * later frees: a late read of an area is reported within that many frees of
 * its free, and missed after. Within an input it must hold what the input
 * frees. An input stops taking operations at its frame budget, but the
 * operation that crosses it runs to its end: of the 7,144 inputs of a
 * 10-minute campaign's corpus the heaviest received 103,166 frames and freed
 * 122,918 data areas (the committed corpus's heaviest, the storm seed,
 * 56,238), at up to 3.5 areas per frame received (the frame, the module's
 * probes and their copies); the median input frees 35. The pool carves 2^17
 * slots of 176 bytes (23 MB) when it is switched on, and its memory stays
 * there.
 *
 * Across inputs nothing freed can be reached (boot restores the module, the
 * kernel and the LAN), so each input first lets every slot freed so far go
 * at once, as fuzzgw::purge_between_inputs empties the quarantine: an input
 * then reuses the slots the inputs before it left in the caches, instead of
 * ones untouched for 2^17 frees (2 to 6% slower in replays than main's heap
 * blocks, without the recycle). */
constexpr std::size_t kAreaWindow = std::size_t{1} << 17;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool pooled = (host_kernel::pool_data_areas(kAreaWindow), true);
    (void)pooled;
    host_kernel::recycle_freed_areas();
    fuzzgw::purge_between_inputs();
    fuzzgw::Reader in({data, size});
    Run run;
    run.setup = fuzzgw::decode_setup(in);
    fuzzgw::boot(run.setup);

    for (int ops = 0; ops < kMaxOps && !in.empty() && within_budget(run); ops++) {
        const std::uint8_t op = in.u8();
        switch (op % 8) {
        case 0:
            gw().run(1 + 10u * in.u8());
            break;
        case 1:
            fire_next_timer(run);
            break;
        case 2:
            lan_change(run, in);
            break;
        case 3:
            control_write(run, in);
            break;
        case 4:
            frame_in(in);
            break;
        case 5:
            failure(run, in);
            break;
        case 6:
            /* A fresh kernel (buffer and copy failures cleared) and module;
             * the hardware, straps and pending switch failures stay. */
            run.received_before_reload = received(run); /* a load starts the counters again */
            run.carried_before_reload = carried(run);
            fuzzgw::reload();
            break;
        default:
            add_host(run, in);
            break;
        }
        fuzzgw::trace("op %d kind %d at tick %llu: lan_port_stats 0x%02x, port_status %.8s, "
                      "recovery %s, %llu frames received, %llu carried",
                      ops, op % 8, static_cast<unsigned long long>(host_kernel::now_ticks()),
                      det.lan_port_stats, det.port_status,
                      timer_pending(&det.loop_cancel_timer) ? "pending" : "idle",
                      static_cast<unsigned long long>(received(run)),
                      static_cast<unsigned long long>(carried(run)));
        check_quiet(run);
    }
    fuzzcheck::check_read_shapes();
    fuzzgw::finish();
    return 0;
}
