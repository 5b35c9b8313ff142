/* probe_cycle_bench.cpp - what a probe cycle and a recovery burst cost on a
 * loaded simulated gateway: the timer handlers called as the timer engine
 * calls them, the frames handed to the simulated driver, which logs and
 * frees them (nothing is plugged into the ports).
 *
 * Counters: frames = frames handed to macSend per run of the handler,
 * ns_per_frame = time per frame. */
#include "bench_gateway.hpp"
#include "compare_reporter.hpp"

#include "detector/state.hpp"
#include "host_kernel/skb.hpp"

#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

namespace {

using namespace bench;

constexpr int kShutPort = 3;

struct Shape {
    GatewayShape gateway;
    int vlan_entries; /* 0: untagged */
};

void configure(sim::Gateway &gw, const Shape &shape) {
    gw.load();
    if (shape.vlan_entries > 0) {
        std::vector<std::uint16_t> tags(static_cast<std::size_t>(shape.vlan_entries));
        std::iota(tags.begin(), tags.end(), std::uint16_t{101});
        set_vlan_tags(gw, tags);
    }
}

void report(benchmark::State &state, sim::Gateway &gw, std::uint64_t sends_before) {
    gw.lan().drain();
    const double runs = static_cast<double>(state.iterations());
    const double frames = static_cast<double>(gw.driver().macsend_calls - sends_before) / runs;
    state.counters["frames"] = frames;
    state.counters["ns_per_frame"] = benchmark::Counter(
        frames * runs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (host_kernel::skb_live_count() != 0)
        state.SkipWithError("packet buffers left live after the run");
}

void probe_cycle(benchmark::State &state, Shape shape) {
    sim::Gateway gw(gateway_config(shape.gateway));
    configure(gw, shape);
    const std::uint64_t sends_before = gw.driver().macsend_calls;
    for (auto _ : state) {
        send_detect_packet(0);
        gw.lan().drain(); /* as the timer engine does after each handler */
    }
    report(state, gw, sends_before);
}

/* One port shut by a loop, then the recovery timer's handler: the port is
 * powered up again and the burst goes out. The shutdown is not timed. */
void recovery_burst(benchmark::State &state, Shape shape) {
    sim::Gateway gw(gateway_config(shape.gateway));
    configure(gw, shape);
    const std::uint64_t sends_before = gw.driver().macsend_calls;
    for (auto _ : state) {
        state.PauseTiming();
        close_lan_port(kShutPort);
        gw.switch_chip().clear_requests();
        state.ResumeTiming();
        send_cancel_detect_packet(0);
        gw.lan().drain();
    }
    if (READ_ONCE(det.lan_port_stats) != 0)
        state.SkipWithError("the recovery cycle left a port shut");
    report(state, gw, sends_before);
}

const Shape kFourUntagged{{.ports = 4}, 0};
const Shape kEightTwentyVlans{{.eight_port = true}, 20};

} // namespace

BENCHMARK_CAPTURE(probe_cycle, 4ports_untagged, kFourUntagged)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(probe_cycle, 8ports_20vlans, kEightTwentyVlans)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(recovery_burst, 4ports_untagged, kFourUntagged)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(recovery_burst, 8ports_20vlans, kEightTwentyVlans)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::CheckedReporter reporter;
    return bench::run_benchmarks(reporter);
}
