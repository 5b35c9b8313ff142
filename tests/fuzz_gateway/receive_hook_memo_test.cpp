// The receive-hook target skips a frame that repeats one the hook rejected
// since the set-up or the last consumed frame. Each input of the table runs
// through the whole target twice, with the skip and with every frame run:
// the gateway each input leaves is the same field by field, and only the
// work the skipped frames would have done (buffers made and freed, the
// profile's register reads) is missing, frame for frame as the case says.
#include "fuzz_gateway.hpp"
#include "gateway_view.hpp"

#include "sim/frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

struct Frame {
    std::uint8_t selector; /* 0 no marker, 1..11 the driver's marker of that port */
    sim::Bytes bytes;
    /* The length field, when it is not the bytes' length (the last frame of
     * an input cut short). */
    int length = -1;
};

struct Input {
    bool detection = true;
    std::vector<Frame> frames;
    int skipped;       /* frames the skip leaves out */
    std::uint8_t shut; /* lan_port_stats at the end: the frames did what the case says */
};

/* The target's input: a standard-profile four-port gateway, every port
 * detected and shut on a loop, then the frames. */
std::vector<std::uint8_t> encode(const Input &in) {
    std::vector<std::uint8_t> out = {fgtest::standard_strap(),
                                     4 << 3,
                                     0x00,
                                     0x00,
                                     0x00,
                                     static_cast<std::uint8_t>(in.detection ? 0 : 1)};
    for (const Frame &f : in.frames) {
        const int n = f.length < 0 ? static_cast<int>(f.bytes.size()) : f.length;
        out.push_back(f.selector);
        out.push_back(static_cast<std::uint8_t>(n & 0xFF));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    }
    return out;
}

std::vector<fgtest::View> seen;

/* The inputs one after another, from a fresh load, every frame run or not:
 * the gateway each left, as finish() found it. */
std::vector<fgtest::View> run(const std::vector<Input> &inputs, bool every_frame) {
    fuzzgw::forget_setups();
    fuzzgw::leave_unchanged_loaded(false); /* every input from the same full restore */
    fuzzgw::set_every_frame(every_frame);
    seen.clear();
    fuzzgw::at_finish([] { seen.push_back(fgtest::view()); });
    /* All kept to the end: bytes an earlier input's frames pointed at stay
     * readable, so a memo carried over would find them. */
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const Input &in : inputs)
        bytes.push_back(encode(in));
    for (const std::vector<std::uint8_t> &b : bytes)
        LLVMFuzzerTestOneInput(b.data(), b.size());
    fuzzgw::at_finish(nullptr);
    fuzzgw::set_every_frame(false);
    fuzzgw::leave_unchanged_loaded(true);
    return seen;
}

struct Case {
    const char *name;
    std::vector<Input> inputs;
};
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

sim::Bytes empty() {
    return {};
}
sim::Bytes other(std::size_t n = 60) {
    return sim::Bytes(n, 0x5A);
}
/* A probe of ours from port `from` (one port bit): consumed while that port
 * accepts. */
sim::Bytes probe(u8 bits) {
    return sim::probe_frame(fuzzgw::kStationMac, bits);
}
/* A probe's length and marks but no port bit: rejected after the profile is
 * read (the SoC's read counts move). */
sim::Bytes no_port_bit() {
    return probe(0x00);
}
sim::Bytes truncated(sim::Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

class RejectedFramesTest : public testing::TestWithParam<Case> {};

TEST_P(RejectedFramesTest, SkippingRepeatsLeavesEveryInputsGatewayAsRunningThemDoes) {
    const Case &c = GetParam();
    const std::vector<fgtest::View> every = run(c.inputs, true);
    const std::vector<fgtest::View> memo = run(c.inputs, false);
    ASSERT_EQ(every.size(), c.inputs.size());
    ASSERT_EQ(memo.size(), c.inputs.size());
    for (std::size_t i = 0; i < c.inputs.size(); i++) {
        SCOPED_TRACE("input " + std::to_string(i));
        const fgtest::View &a = every[i], &b = memo[i];
        fgtest::expect_same(a, b);
        EXPECT_EQ(a.state[offsetof(detector_state, lan_port_stats)], c.inputs[i].shut);
        /* Each frame run makes one buffer, which is freed (by the hook or,
         * rejected, by the target); a skipped frame makes none. */
        const auto skipped = static_cast<std::uint64_t>(c.inputs[i].skipped);
        EXPECT_EQ(a.work[fgtest::kSkbsMade] - b.work[fgtest::kSkbsMade], skipped);
        EXPECT_EQ(a.work[fgtest::kSkbsFreed] - b.work[fgtest::kSkbsFreed], skipped);
        EXPECT_LE(b.work[fgtest::kSocReads], a.work[fgtest::kSocReads]);
        if (skipped == 0) {
            EXPECT_EQ(a.work, b.work);
        }
    }
}

const Frame kEmpty{0, empty()};

INSTANTIATE_TEST_SUITE_P(
    Inputs, RejectedFramesTest,
    testing::Values(
        Case{"repeated_empty_frames",
             {{true, {kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty}, 5, 0x00}}},
        Case{"repeated_probe_length_frames_that_read_the_profile",
             {{true, {{2, no_port_bit()}, {2, no_port_bit()}, {2, no_port_bit()}}, 2, 0x00}}},
        Case{"repeats_split_by_a_consumed_frame_run_again_after_it",
             {{true,
               {kEmpty,
                {2, no_port_bit()},
                kEmpty,
                {2, probe(0x01)},
                kEmpty,
                {2, no_port_bit()},
                {2, no_port_bit()}},
               2,
               0x02}}},
        Case{"same_bytes_another_control_word",
             {{true,
               {{2, no_port_bit()},
                {3, no_port_bit()},
                {0, no_port_bit()},
                {3, no_port_bit()},
                {1, empty()},
                {0, empty()}},
               1,
               0x00}}},
        Case{"same_bytes_another_length",
             {{true, {{1, other(60)}, {1, other(59)}, {1, other(61)}, {1, other(60)}}, 1, 0x00}}},
        Case{"a_truncated_last_frame_is_a_frame_of_its_own",
             {{true, {{1, other(60)}, {1, truncated(other(60), 30), 60}}, 0, 0x00}}},
        Case{"a_prefix_of_a_probe_rejected_then_the_probe",
             {{true, {{2, truncated(probe(0x01), 60)}, {2, probe(0x01)}}, 0, 0x02}}},
        Case{"a_frame_consumed_the_first_time_runs_again",
             {{true,
               {{2, probe(0x01)}, {2, probe(0x01)}, {3, probe(0x04)}, {3, probe(0x04)}},
               0,
               0x06}}},
        Case{"nothing_carried_into_the_next_input",
             {{false, {{2, probe(0x01)}, {2, probe(0x01)}}, 1, 0x00},
              {true, {{2, probe(0x01)}}, 0, 0x02}}}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
