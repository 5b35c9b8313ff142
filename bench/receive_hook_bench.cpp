/* receive_hook_bench.cpp - what the receive hook costs per frame on a loaded
 * simulated gateway, next to the same acceptance test run as a libpcap
 * packet filter on the same frames, in the same run.
 *
 *   Hook/<frame>    the installed hook, called as the driver calls it
 *   Filter/<frame>  pcap_offline_filter with the compiled probe expression
 *
 * Counters: soc_reads = SoC register reads per frame (each one an uncached
 * bus access on the gateway). The table at the end gives Filter/Hook. */
#include "bench_gateway.hpp"
#include "compare_reporter.hpp"
#include "filter_peer.hpp"
#include "frames.hpp"

#include "detector/state.hpp"
#include "host_kernel/skb.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr int kPorts = 4;
constexpr std::size_t kBatch = 1024; /* consumed buffers made per refill */

bool port_shut(sim::Gateway &gw, int port) {
    return gw.switch_chip().powered_down(gw.phy_of(port));
}

/* A frame that is not a returning probe: one buffer, handed over again and
 * again, since the hook must leave it untouched. */
void hook_rejects(benchmark::State &state, const FrameCase &c) {
    sim::Gateway gw(gateway_config({kPorts}));
    gw.load();
    const Hook hook = installed_hook();
    struct sk_buff *skb = received_skb(c.frame, kIngressPort);
    const host_kernel::SkbSnapshot before = host_kernel::snapshot(skb);

    if (hook(skb) != 0 || host_kernel::snapshot(skb) != before) {
        kfree_skb(skb);
        state.SkipWithError("the hook consumed or changed a frame that is not a probe");
        return;
    }
    state.SetLabel("rejected at: " + c.why);
    gw.soc().clear_read_counts();
    for (auto _ : state)
        benchmark::DoNotOptimize(hook(skb));
    state.counters["soc_reads"] =
        static_cast<double>(gw.soc().reads()) / static_cast<double>(state.iterations());
    kfree_skb(skb);
}

/* A returning probe: consumed and freed by the hook, so each frame is a new
 * buffer; they are made in batches outside the timed region. */
void hook_consumes(benchmark::State &state, const ProbeCase &c) {
    sim::Gateway gw(gateway_config({kPorts}));
    gw.load();
    const Hook hook = installed_hook();
    if (c.shut_before) {
        if (gw.receive(kIngressPort, c.frame).hook_result != 1 || !port_shut(gw, kIngressPort)) {
            state.SkipWithError("the first returning probe did not shut port 3");
            return;
        }
    }
    SkbBatch batch(c.frame, kIngressPort, kBatch);
    gw.soc().clear_read_counts();
    gw.switch_chip().clear_requests();
    std::uint64_t consumed = 0;
    for (auto _ : state) {
        struct sk_buff *skb = batch.next();
        if (!skb) {
            state.PauseTiming();
            batch.refill();
            gw.switch_chip().clear_requests(); /* the request log would grow without end */
            state.ResumeTiming();
            skb = batch.next();
        }
        if (!c.shut_before)
            WRITE_ONCE(det.lan_port_stats, 0); /* port 3 counts as open again */
        consumed += hook(skb);
    }
    if (consumed != static_cast<std::uint64_t>(state.iterations()) || !port_shut(gw, kIngressPort))
        state.SkipWithError("a returning probe was not consumed, or port 3 is not shut");
    state.counters["soc_reads"] =
        static_cast<double>(gw.soc().reads()) / static_cast<double>(state.iterations());
}

void filter_runs(benchmark::State &state, const Frame &frame, bool is_probe) {
    const FilterPeer peer(kStationMac, kProbeEtherType, DEFAULT_LAYOUT_FLAGS);
    if (peer.matches(frame) != is_probe) {
        state.SkipWithError("the packet filter disagrees with the hook on this frame");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(peer.matches(frame));
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    const std::vector<FrameCase> rejects = non_probe_cases();
    const std::vector<ProbeCase> probes = probe_cases();
    for (const FrameCase &c : rejects) {
        benchmark::RegisterBenchmark(("Hook/" + c.name).c_str(), hook_rejects, c);
        benchmark::RegisterBenchmark(("Filter/" + c.name).c_str(), filter_runs, c.frame, false);
    }
    for (const ProbeCase &c : probes) {
        benchmark::RegisterBenchmark(("Hook/" + c.name).c_str(), hook_consumes, c);
        benchmark::RegisterBenchmark(("Filter/" + c.name).c_str(), filter_runs, c.frame, true);
    }

    const FilterPeer peer(kStationMac, kProbeEtherType, DEFAULT_LAYOUT_FLAGS);
    std::printf("packet filter (%u BPF instructions): %s\n", peer.program_length(),
                peer.expression().c_str());

    CompareReporter reporter("Hook", "Filter");
    const int status = run_benchmarks(reporter);
    reporter.print_comparison();
    return status;
}
