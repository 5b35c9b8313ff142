/* hook_instructions.cpp - a driver for counting the receive hook's
 * instructions per frame under callgrind (count-instructions.sh): it loads a
 * simulated gateway, makes every buffer first, then hands N frames of one
 * kind to the hook, or to the packet-filter peer. Under
 * `--toggle-collect=check_rcv` (or `pcap_offline_filter`) only the calls
 * themselves are counted; a run with N and one with 2N frames, subtracted,
 * give the cost of one frame without any one-time cost.
 *
 *   hook_instructions --list
 *   hook_instructions --frame len60_arp --count 1000 [--peer]
 *   hook_instructions --length-sweep
 *
 * The sweep hands a probe cut or padded to every length from 14 to 1518
 * bytes to the hook through the simulated driver, in each hardware profile,
 * and prints the lengths that cost SoC register reads and the lengths that
 * were consumed. */
#include "bench_gateway.hpp"
#include "filter_peer.hpp"
#include "frames.hpp"

#include "detector/state.hpp"
#include "host_kernel/skb.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace bench;

struct Kind {
    std::string name;
    Frame frame;
    bool is_probe;
    bool shut_before;
};

std::vector<Kind> kinds() {
    std::vector<Kind> all;
    for (FrameCase &c : non_probe_cases())
        all.push_back({c.name, std::move(c.frame), false, false});
    for (ProbeCase &c : probe_cases())
        all.push_back({c.name, std::move(c.frame), true, c.shut_before});
    return all;
}

/* Kept out of line so the frames handed over are exactly the counted calls. */
[[gnu::noinline]] std::uint64_t run_hook(Hook hook, std::span<struct sk_buff *const> skbs,
                                         bool reopen) {
    std::uint64_t consumed = 0;
    for (struct sk_buff *skb : skbs) {
        if (reopen)
            WRITE_ONCE(det.lan_port_stats, 0);
        consumed += hook(skb);
    }
    return consumed;
}

[[gnu::noinline]] std::uint64_t run_filter(const FilterPeer &peer, const Frame &frame,
                                           unsigned count) {
    std::uint64_t matched = 0;
    for (unsigned i = 0; i < count; i++)
        matched += peer.matches(frame);
    return matched;
}

int run(const Kind &kind, unsigned count, bool peer_only) {
    if (peer_only) {
        const FilterPeer peer(kStationMac, kProbeEtherType, DEFAULT_LAYOUT_FLAGS);
        const std::uint64_t matched = run_filter(peer, kind.frame, count);
        std::printf("frame=%s count=%u matched=%llu bpf_insns=%u\n", kind.name.c_str(), count,
                    static_cast<unsigned long long>(matched), peer.program_length());
        return matched == (kind.is_probe ? count : 0) ? 0 : 1;
    }

    sim::Gateway gw(gateway_config({}));
    gw.load();
    const Hook hook = installed_hook();
    if (kind.shut_before && gw.receive(kIngressPort, kind.frame).hook_result != 1) {
        std::fprintf(stderr, "hook_instructions: the first probe was not consumed\n");
        return 1;
    }
    /* A frame that is not a probe stays with the driver: one buffer serves. */
    std::vector<struct sk_buff *> skbs(kind.is_probe ? count : 1);
    for (auto &skb : skbs)
        skb = received_skb(kind.frame, kIngressPort);
    std::vector<struct sk_buff *> order(count, skbs[0]);
    if (kind.is_probe)
        order = skbs;

    gw.soc().clear_read_counts();
    const std::uint64_t consumed = run_hook(hook, order, kind.is_probe && !kind.shut_before);
    const std::uint64_t reads = gw.soc().reads();
    if (!kind.is_probe)
        kfree_skb(skbs[0]);
    std::printf("frame=%s count=%u consumed=%llu soc_reads=%llu\n", kind.name.c_str(), count,
                static_cast<unsigned long long>(consumed), static_cast<unsigned long long>(reads));
    return consumed == (kind.is_probe ? count : 0) && host_kernel::skb_live_count() == 0 ? 0 : 1;
}

std::string length_list(const std::vector<std::size_t> &lengths) {
    std::string s;
    for (std::size_t l : lengths)
        s += (s.empty() ? "" : " ") + std::to_string(l);
    return s.empty() ? "none" : s;
}

/* Every length in every profile; returns nonzero if a frame of a length that
 * no profile accepts cost a register read. */
int length_sweep() {
    struct ProfileRow {
        const char *name;
        sim::Profile profile;
        int port; /* the single-port profile knows only port 1 */
        std::uint8_t port_bit;
    };
    const ProfileRow rows[] = {
        {"standard", sim::Profile::Standard, kIngressPort, kProbePortBit},
        {"single-port", sim::Profile::SinglePort, 1, 0x01},
        {"tagged-ingress", sim::Profile::TaggedIngress, kIngressPort, kProbePortBit},
    };
    constexpr std::size_t kMinLen = 14, kMaxLen = 1518;
    int bad = 0;
    std::printf("%-15s %-34s %-22s %s\n", "profile", "hook lengths with register reads",
                "reads per frame", "hook lengths consumed");
    for (const ProfileRow &row : rows) {
        sim::Config config = gateway_config({});
        config.profile = row.profile;
        sim::Gateway gw(config);
        gw.load();
        set_parameter(gw, 6, "0"); /* consume, record, but shut nothing: every port stays up */
        std::vector<std::size_t> read_at, consumed_at;
        std::set<std::uint64_t> read_counts;
        for (std::size_t len = kMinLen; len <= kMaxLen; len++) {
            Frame f = probe_frame(row.port_bit);
            f.resize(len, 0x00);
            gw.soc().clear_read_counts();
            const sim::RxResult rx = gw.receive(row.port, f);
            if (!rx.delivered) {
                std::fprintf(stderr, "hook_instructions: port %d is down\n", row.port);
                return 1;
            }
            const std::size_t hook_len =
                len + (row.profile == sim::Profile::TaggedIngress ? sim::kSwitchTagLen : 0);
            const std::uint64_t reads = gw.soc().reads();
            if (reads) {
                read_at.push_back(hook_len);
                read_counts.insert(reads);
                if ((hook_len - 95) % 4 != 0 || hook_len < 95 || hook_len > 107)
                    ++bad;
            }
            if (rx.hook_result)
                consumed_at.push_back(hook_len);
        }
        std::string reads_text;
        for (std::uint64_t r : read_counts)
            reads_text += (reads_text.empty() ? "" : " or ") + std::to_string(r);
        std::printf("%-15s %-34s %-22s %s\n", row.name, length_list(read_at).c_str(),
                    reads_text.c_str(), length_list(consumed_at).c_str());
    }
    return bad == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Hands N frames of one kind to the receive hook (or the packet-filter peer), "
                 "for instruction counting under callgrind."};
    std::string frame;
    unsigned count = 1000;
    bool peer = false;
    bool list = false;
    bool sweep = false;
    app.add_flag("--list", list, "print the frame kinds and exit");
    app.add_flag("--length-sweep", sweep,
                 "register reads and results by frame length, per profile");
    app.add_option("--frame", frame, "frame kind (see --list)");
    app.add_option("--count", count, "frames to hand over")->check(CLI::Range(1u, 1000000u));
    app.add_flag("--peer", peer, "run the packet-filter peer instead of the hook");
    CLI11_PARSE(app, argc, argv);

    if (sweep)
        return length_sweep();
    const std::vector<Kind> all = kinds();
    if (!list && frame.empty()) {
        std::fprintf(stderr, "hook_instructions: --frame is required (see --list)\n");
        return 2;
    }
    if (list) {
        for (const Kind &k : all)
            std::printf("%s\n", k.name.c_str());
        return 0;
    }
    for (const Kind &k : all)
        if (k.name == frame)
            return run(k, count, peer);
    std::fprintf(stderr, "hook_instructions: unknown frame kind '%s' (see --list)\n",
                 frame.c_str());
    return 2;
}
