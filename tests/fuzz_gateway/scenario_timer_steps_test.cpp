// The scenario target runs to the next timer in one step when nothing is on
// the wire and no host sends before it, instead of in 10-s steps that each
// look at the input's frame budget. Each input of the table runs through the
// whole target twice, with that shortcut and with the steps always taken:
// the gateway each input leaves is the same field by field, work counts
// included, and the clock got as far as the case says.
#include "fuzz_gateway.hpp"
#include "gateway_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

/* The target's operations (fuzz_scenario.cpp's input). */
Bytes write_text(const std::string &text) {
    Bytes b(3 + text.size());
    b[0] = 3; /* a control write, */
    b[1] = 9; /* raw text into loop_detect */
    b[2] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), b.begin() + 3);
    return b;
}
const Bytes kNextTimer = {1};
const Bytes kLoopOnPort1 = {2, 1, 0x00};
const Bytes kEverythingOut = {2, 4, 0x00};
/* A host on port 2 broadcasting every 20 + 4 * (what >> 1) ticks (bit 0
 * clear). */
Bytes host_every(std::uint8_t what) {
    return {7, 1, what};
}

struct Case {
    const char *name;
    std::vector<Bytes> ops;
    /* Simulated seconds the clock reaches at least: the far timers ran. */
    host_kernel::Tick at_least_seconds;
};
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

/* A standard-profile four-port gateway, then the operations. */
Bytes encode(const Case &c) {
    Bytes out = {fgtest::standard_strap(), 4 << 3};
    for (const Bytes &op : c.ops)
        out.insert(out.end(), op.begin(), op.end());
    return out;
}

std::vector<fgtest::View> seen;

fgtest::View run(const Case &c, bool steps) {
    fuzzgw::set_timer_steps(steps);
    seen.clear();
    fuzzgw::at_finish([] { seen.push_back(fgtest::view()); });
    const Bytes input = encode(c);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    fuzzgw::at_finish(nullptr);
    fuzzgw::set_timer_steps(false);
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? fgtest::View{} : seen.front();
}

class ScenarioTimerStepsTest : public testing::TestWithParam<Case> {};

TEST_P(ScenarioTimerStepsTest, OneStepToAQuietTimerLeavesTheGatewayAsTheStepsDo) {
    const Case &c = GetParam();
    const fgtest::View steps = run(c, true);
    const fgtest::View one = run(c, false);
    fgtest::expect_same(steps, one);
    EXPECT_EQ(steps.work, one.work);
    EXPECT_GE(one.now, c.at_least_seconds * HZ);
}

/* LoopExistPeriod a day and more: the next probe cycle is thousands of 10-s
 * steps away. */
const std::string kFarPeriod = "1  100000\n";

INSTANTIATE_TEST_SUITE_P(
    Inputs, ScenarioTimerStepsTest,
    testing::Values(Case{"far_timers_on_an_empty_lan",
                         {write_text(kFarPeriod), kNextTimer, kNextTimer, kNextTimer},
                         200000},
                    /* Each cycle's probes come back through the loop: the port is shut
                     * and its recovery timer armed, inside the one step. */
                    Case{"far_timers_with_a_looped_port",
                         {kLoopOnPort1, write_text(kFarPeriod), kNextTimer, kNextTimer, kNextTimer,
                          kNextTimer},
                         100000},
                    /* A host sends every 20 ticks, long before the timer: the run to it
                     * takes the steps, and between two of them the input's frame budget
                     * (30,000 received) ends it, some 600 s in. */
                    Case{"a_host_sending_before_a_far_timer_ends_at_the_budget",
                         {host_every(0x00), write_text(kFarPeriod), kNextTimer, kNextTimer},
                         500},
                    /* The host is unplugged: quiet again. */
                    Case{"a_host_then_everything_out",
                         {host_every(0x20), kNextTimer, kEverythingOut, write_text(kFarPeriod),
                          kNextTimer, kNextTimer},
                         100000}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
