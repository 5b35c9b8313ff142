/* detection_latency.cpp - how long a loop lives on the simulated gateway:
 * for many random moments of plugging a cable between two LAN ports (and of
 * switching on a looped device behind one port), the simulated time from
 * that moment until a port is shut, as minimum, median, 99th percentile and
 * maximum, for each probe period asked for. Deterministic: the moments come
 * from a fixed-seed generator (the same moments for every row), and the
 * gateway runs on virtual time.
 *
 *   detection_latency                        10000 samples, periods 5 s and 1 s
 *   detection_latency --samples 50 --period 5 --seed 7
 */
#include "bench_gateway.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace bench;
using host_kernel::Tick;

constexpr int kPorts = 4;
constexpr Tick kWarmup = 10 * HZ;     /* past the first cycle and a full period */
constexpr Tick kMomentSpan = 60 * HZ; /* a whole number of every period asked for */

struct Scenario {
    const char *name;
    std::function<void(sim::Lan &)> make_loop;
};

const Scenario kScenarios[] = {
    {"cable 2-3 plugged",
     [](sim::Lan &lan) { lan.cable(sim::Attach::port(2), sim::Attach::port(3)); }},
    {"looped device on 3 on", [](sim::Lan &lan) { lan.loop_device(sim::Attach::port(3)); }},
};

struct Figures {
    Tick min, median, p99, max;
};

Figures figures(std::vector<Tick> v) {
    std::sort(v.begin(), v.end());
    const auto rank = [&](double q) {
        const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[std::clamp<std::size_t>(k, 1, v.size()) - 1];
    };
    return {v.front(), rank(0.5), rank(0.99), v.back()};
}

bool any_port_shut(sim::Gateway &gw) {
    for (int p = 1; p <= gw.port_count(); p++)
        if (gw.switch_chip().powered_down(gw.phy_of(p)))
            return true;
    return false;
}

/* Ticks from the loop's appearance at `moment` (after boot) until a port is
 * shut; -1 if none was within `limit` ticks. */
long long one_sample(sim::Gateway &gw, const Scenario &s, unsigned period, Tick moment,
                     Tick limit) {
    gw.lan().clear();
    gw.switch_chip().power_on_reset(); /* every PHY up, as a gateway fresh from boot */
    gw.load();
    if (period != 5)
        set_parameter(gw, 1, std::to_string(period));
    gw.run(moment);
    s.make_loop(gw.lan());
    const Tick start = gw.ticks();
    if (!gw.run_until([&] { return any_port_shut(gw); }, limit))
        return -1;
    return static_cast<long long>(gw.ticks() - start);
}

double seconds(Tick t) {
    return static_cast<double>(t) / HZ;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Detection latency of a loop on the simulated gateway, over random moments "
                 "of the loop's appearance."};
    unsigned samples = 10000;
    std::uint64_t seed = 1;
    std::vector<unsigned> periods = {5, 1};
    app.add_option("--samples", samples, "moments per scenario and period")
        ->check(CLI::Range(1u, 10000000u));
    app.add_option("--seed", seed, "seed of the moment generator");
    app.add_option("--period", periods, "probe periods in seconds (LoopExistPeriod)")
        ->check(CLI::Range(1u, 60u));
    CLI11_PARSE(app, argc, argv);

    sim::Gateway gw(gateway_config({kPorts}));
    std::printf("%u samples per row, moments uniform over %.0f s from %.0f s after load, seed "
                "%llu; 1 tick = %.2f s\n\n",
                samples, seconds(kMomentSpan), seconds(kWarmup),
                static_cast<unsigned long long>(seed), 1.0 / HZ);
    std::printf("%-24s %7s %9s %9s %9s %9s   %s\n", "loop", "period", "min s", "median s", "p99 s",
                "max s", "max <= period + 1 tick");
    int failures = 0;
    for (unsigned period : periods) {
        for (const Scenario &s : kScenarios) {
            std::mt19937_64 rng(seed);
            const Tick limit = 3 * static_cast<Tick>(period) * HZ + HZ;
            std::vector<Tick> latencies;
            latencies.reserve(samples);
            for (unsigned i = 0; i < samples; i++) {
                const Tick moment = kWarmup + rng() % kMomentSpan;
                const long long t = one_sample(gw, s, period, moment, limit);
                if (t < 0) {
                    std::fprintf(stderr,
                                 "detection_latency: %s, period %u s, moment %.2f s: no port "
                                 "shut within %.0f s\n",
                                 s.name, period, seconds(moment), seconds(limit));
                    ++failures;
                    continue;
                }
                latencies.push_back(static_cast<Tick>(t));
            }
            if (latencies.empty())
                continue;
            const Figures f = figures(latencies);
            const bool bound = f.max <= static_cast<Tick>(period) * HZ + 1;
            std::printf("%-24s %5u s %9.2f %9.2f %9.2f %9.2f   %s\n", s.name, period,
                        seconds(f.min), seconds(f.median), seconds(f.p99), seconds(f.max),
                        bound ? "yes" : "NO");
        }
    }
    return failures == 0 ? 0 : 1;
}
