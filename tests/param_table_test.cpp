// Run-time parameters: every row of the parameter table written through the
// loop_detect control file, and what the write does to the running detector
// (probe and recovery timers, the frames of the next cycle, the masks that
// decide which port is shut), plus the VLAN tag list parser.
#include "gateway_fixture.hpp"
#include "named_row.hpp"
#include "sent_probes.hpp"

#include "detector/state.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ldtest::PrintTo;

// Path of the control file. Writing "index  value" to it changes one parameter row, and reading it
// back lists all rows with the value text after an equals sign.
constexpr std::string_view kLoopDetect = "kelvra/loop_detect";
// Reads as eight characters and a newline, with character p-1 standing for port p. "00100000"
// therefore means that port 3 is shut.
constexpr std::string_view kStatus = "kelvra/loop_detect_status";
// Reads as one loop type character per port. In the four-port layout "0220" means that ports 2 and
// 3 have type 2 and the other two have none.
constexpr std::string_view kStatus2 = "kelvra/loop_detect_status2";

// An idle timer gives nullopt, not 0, because 0 is a legal tick value once the 32-bit counter
// wraps. Tests can thus check for "not pending" and for an exact expiry with the same helper.
std::optional<u32> expiry_of(const timer_list *timer) {
    for (const auto &t : host_kernel::pending_timers())
        if (t.timer == timer)
            return t.expires;
    return std::nullopt;
}
std::optional<u32> probe_expiry() {
    return expiry_of(&det.loop_detect_timer);
}
// The frames of one cycle on four ports: copies for 2, 3, 4, then port 1.
std::vector<ldtest::SentProbe> four_port_set(const std::vector<u16> &tags = {}) {
    // The values are port bits, bit p-1 for port p, so 0x02 is port 2 and the closing 0x01 is port
    // 1. The order matters because callers compare the whole vector. Tags are listed from the
    // outermost inwards.
    return ldtest::probe_set({0x02, 0x04, 0x08, 0x01}, tags);
}

std::optional<u32> cancel_expiry() {
    return expiry_of(&det.loop_cancel_timer);
}

// "1,2,...,n"
std::string numbered_entries(int n) {
    std::string text;
    for (int i = 1; i <= n; i++)
        text += (i > 1 ? "," : "") + std::to_string(i);
    return text;
}

class ParamTest : public GatewayTest {
  protected:
    // With four ports the usable port set is 0x0F. The expected masks, the four frames per cycle
    // and the interface count checked further down all depend on this.
    sim::Config config() const override { return {.ports = 4}; }

    static std::string line(u32 index, std::string_view text) {
        return std::to_string(index) + "  " + std::string(text);
    }
    // `echo "index  text" > loop_detect`: the handler's result.
    int set(u32 index, std::string_view text) { return gw().write(kLoopDetect, line(index, text)); }
    // What an accepted write returns: every byte echo wrote, newline included.
    static int accepted(u32 index, std::string_view text) {
        // For "0  Yes" that is 6 characters plus the newline, so 7. The count covers the full text
        // even when the stored value ends up shorter.
        return static_cast<int>(line(index, text).size() + 1);
    }
    // The value text that the listing shows for a row.
    std::string listed(u32 index) {
        std::istringstream in(gw().cat(kLoopDetect));
        std::string l;
        // The two blanks belong to the prefix. With the number alone, a search for row 1 would
        // also match a line starting with 10.
        const std::string prefix = std::to_string(index) + "  ";
        while (std::getline(in, l))
            if (l.rfind(prefix, 0) == 0 && l.find('=') != std::string::npos)
                return l.substr(l.find('=') + 1);
        // A missing row is recorded as a failure without ending the test. The caller then compares
        // against an empty text and goes on to its remaining checks.
        ADD_FAILURE() << "row " << index << " missing from the listing";
        return {};
    }
};

// ---- Enable --------------------------------------------------------------

struct EnableRow {
    // The texts are written in order, and only the state after the last one is checked. Rows with
    // several texts therefore show whether the outcome depends on the earlier state.
    const char *name;
    std::vector<std::string> writes;
    bool on;
};
class EnableTest : public ParamTest, public ::testing::WithParamInterface<EnableRow> {};

// Checks the same outcome in four places: the flag, the probe timer, the listing and the frames
// really sent. The flag alone would not show that the timer had been stopped or started with it.
TEST_P(EnableTest, DetectionFollowsTheText) {
    const EnableRow &row = GetParam();
    for (const std::string &text : row.writes)
        EXPECT_EQ(set(0, text), accepted(0, text)) << "writing " << text;

    EXPECT_EQ(det.LoopbackEnable, row.on ? 1u : 0u);
    EXPECT_EQ(probe_expiry().has_value(), row.on) << "probe timer pending";
    // The listing returns the text as written, even one such as "Maybe" that merely counts as off.
    // It can't be used to read the switch state unless compared with exactly "Yes".
    EXPECT_EQ(listed(0), row.writes.back());
    gw().clear_sent();
    // Ten seconds span two default periods of five seconds, so a running detector must send at
    // least one cycle in this window wherever its timer stood at the start.
    gw().run(10 * HZ);
    EXPECT_EQ(gw().sent().empty(), !row.on) << "probes in the next ten seconds";
}
INSTANTIATE_TEST_SUITE_P(
    Texts, EnableTest,
    ::testing::Values(EnableRow{"yes_right_after_start", {"Yes"}, true},
                      EnableRow{"no_switches_off", {"No"}, false},
                      EnableRow{"yes_switches_on_again", {"No", "Yes"}, true},
                      // Not a toggle: a second text other than Yes keeps it off.
                      EnableRow{"no_then_off_stays_off", {"No", "Off"}, false},
                      EnableRow{"off_yes_maybe", {"Off", "Yes", "Maybe"}, false},
                      EnableRow{"lower_case_yes_is_not_yes", {"yes"}, false},
                      EnableRow{"yes_with_a_suffix_is_not_yes", {"Yess"}, false},
                      EnableRow{"one_is_not_yes", {"1"}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Writing "Yes" while detection is already on must not restart it. The write comes 50 ticks after
// loading, so a restart would put the timer at loaded_at + 150 instead of the expected loaded_at +
// 100.
TEST_F(ParamTest, YesRightAfterStartLeavesTheFirstCycleAlone) {
    const u32 loaded_at = gw().now();
    gw().run(50);
    EXPECT_EQ(set(0, "Yes"), accepted(0, "Yes"));
    // start_detect would have moved the pending timer to now + 1 s.
    EXPECT_EQ(probe_expiry(), loaded_at + HZ);
}

// With 100 ticks per second, the first cycle runs at 100 and stores 600 as the next one. Detection
// goes off at 200 and on again at 300. The timer must return to 600, where a fresh start would
// give 400.
TEST_F(ParamTest, OffAndOnWithinOnePeriodKeepsTheStoredCycleTime) {
    const u32 loaded_at = gw().now();
    gw().run(HZ); // first cycle; re-armed for loaded_at + 600
    gw().run(HZ);
    ASSERT_EQ(set(0, "No"), accepted(0, "No"));
    gw().run(HZ);
    ASSERT_EQ(set(0, "Yes"), accepted(0, "Yes"));
    EXPECT_EQ(probe_expiry(), loaded_at + 6 * HZ);
    gw().clear_sent();
    // Stops at tick 599 after loading, one before the stored expiry, so that the single tick that
    // follows pins the cycle to exactly 600.
    gw().run(3 * HZ - 1);
    EXPECT_TRUE(gw().sent().empty()) << "no cycle before the stored expiry";
    gw().run(1);
    EXPECT_EQ(ldtest::sent_probes(gw().sent()), four_port_set());
}

// With detection on, a probe of port 2 arriving on port 3 means a loop. With it off, the frame
// must travel on like ordinary traffic, the hook must return 0 and no port may be shut.
TEST_F(ParamTest, DetectionOffMakesReturningProbesPassThrough) {
    ASSERT_EQ(set(0, "No"), accepted(0, "No"));
    // The frame carries this gateway's own station address and the bit of port 2, so it looks like
    // one of its own probes. Only the switched-off detection can then explain why it passes.
    const auto frame = sim::probe_frame(gw().config().station_mac, 0x02);
    const sim::RxResult r = gw().receive(3, frame);
    EXPECT_TRUE(r.delivered);
    EXPECT_EQ(r.hook_result, 0u);
    EXPECT_EQ(gw().cat(kStatus), "00000000\n");
}

// ---- LoopExistPeriod and LoopCancelPeriod ---------------------------------

// The largest period a timer can reach: an expiry more than 2^31 - 1 ticks
// ahead would count as already past on 32-bit jiffies.
constexpr u32 kLargestPeriod = 21474836;
const std::string kLargestText = std::to_string(kLargestPeriod);
const std::string kTooLargeText = std::to_string(kLargestPeriod + 1);

// One row is one write to either period. A row that is accepted without containing a number
// expects the old period in seconds, and the timer is still counted anew from the moment of the
// write.
struct PeriodRow {
    const char *name;
    u32 index; // 1 probe period, 2 recovery period
    std::string text;
    bool accepted;
    u32 seconds; // the period afterwards (the old one when rejected)
};
class PeriodTest : public ParamTest, public ::testing::WithParamInterface<PeriodRow> {};

// Both timers are made pending first, at different expiries, so that a write which moves the wrong
// one, or both, shows up. The new expiry counts from the write, not from the old expiry: "10"
// gives t + 1000.
TEST_P(PeriodTest, WriteMovesOnlyItsOwnTimer) {
    const PeriodRow &row = GetParam();
    gw().run(3 * HZ);  // probe timer pending
    // Shuts the port through the detector's own function, which arms the recovery timer. Without a
    // shut port that timer would be idle, and the assertion on both expiries would end the test.
    close_lan_port(2); // recovery timer pending
    gw().run(2 * HZ);
    const u32 t = gw().now();
    const std::optional<u32> probe_before = probe_expiry();
    const std::optional<u32> cancel_before = cancel_expiry();
    ASSERT_TRUE(probe_before && cancel_before);
    const std::string text_before = listed(row.index);
    const bool probe_row = row.index == 1;
    // A reference, so the checks after the write see the live value. The next line takes a copy,
    // because a rejected write has to be compared with what was there before.
    const u32 &period = probe_row ? det.LoopExistPeriod : det.LoopCancelPeriod;
    const u32 period_before = period;

    const int result = set(row.index, row.text);

    EXPECT_EQ(period, row.seconds);
    const std::optional<u32> moved = probe_row ? probe_expiry() : cancel_expiry();
    const std::optional<u32> other = probe_row ? cancel_expiry() : probe_expiry();
    EXPECT_EQ(other, probe_row ? cancel_before : probe_before) << "the other timer moved";
    if (row.accepted) {
        EXPECT_EQ(result, accepted(row.index, row.text));
        EXPECT_EQ(listed(row.index), row.text);
        EXPECT_EQ(moved, t + row.seconds * HZ);
    } else {
        // A rejected write must be complete in its refusal: error result, old period, old text and
        // old expiry. If one of them changed alone, the listing and the running detector would
        // disagree.
        EXPECT_EQ(result, -EFAULT);
        EXPECT_EQ(period, period_before);
        EXPECT_EQ(listed(row.index), text_before);
        EXPECT_EQ(moved, probe_row ? probe_before : cancel_before);
    }
}
// The text 4294967301 equals 2^32 + 5. Cut to 32 bits it would become 5, which is also the old
// period, so for that row the error result, the listing and the unmoved timer are what prove the
// rejection.
INSTANTIATE_TEST_SUITE_P(
    Texts, PeriodTest,
    ::testing::Values(PeriodRow{"exist_ten", 1, "10", true, 10},
                      // The listing keeps the text 0 while the period is 1.
                      PeriodRow{"exist_zero_becomes_one", 1, "0", true, 1},
                      PeriodRow{"exist_largest_tick_count", 1, kLargestText, true, kLargestPeriod},
                      PeriodRow{"exist_ticks_overflow", 1, kTooLargeText, false, 5},
                      PeriodRow{"exist_negative", 1, "-1", false, 5},
                      PeriodRow{"exist_past_32_bits", 1, "4294967301", false, 5},
                      PeriodRow{"exist_leading_digits", 1, "7s", true, 7},
                      // The kernel's "%d" takes no '+': no number, the period stays.
                      PeriodRow{"exist_plus_sign", 1, "+3", true, 5},
                      // No number: the period stays, the text is taken and the timer still moves.
                      PeriodRow{"exist_no_number", 1, "abc", true, 5},
                      PeriodRow{"cancel_sixty", 2, "60", true, 60},
                      // The full period, not the one second shorter of a shutdown.
                      PeriodRow{"cancel_two_ninety_nine", 2, "299", true, 299},
                      PeriodRow{"cancel_zero_becomes_one", 2, "0", true, 1},
                      PeriodRow{"cancel_largest_tick_count", 2, kLargestText, true, kLargestPeriod},
                      PeriodRow{"cancel_ticks_overflow", 2, kTooLargeText, false, 300},
                      PeriodRow{"cancel_negative", 2, "-300", false, 300},
                      PeriodRow{"cancel_no_number", 2, "zz", true, 300}),
    [](const auto &info) { return std::string(info.param.name); });

// The write moves the pending cycle to t + 1000, and each cycle then arms the next one 1000 ticks
// later. The window of 3500 ticks holds three cycles, since the fourth would fall at t + 4000.
TEST_F(ParamTest, ProbePeriodSpacesTheCycles) {
    gw().run(2 * HZ);
    const u32 t = gw().now();
    ASSERT_EQ(set(1, "10"), accepted(1, "10"));
    gw().clear_sent();
    gw().run(35 * HZ);
    std::vector<u32> cycles;
    for (const auto &f : gw().sent())
        if (cycles.empty() || cycles.back() != f.when)
            cycles.push_back(f.when);
    EXPECT_EQ(cycles, (std::vector<u32>{t + 1000, t + 2000, t + 3000}));
}

// A period write may move a pending timer but must not start an idle one. Otherwise probes would
// go out with detection off, or a recovery would run with no port shut.
TEST_F(ParamTest, PeriodWritesWithTimersIdleArmNothing) {
    ASSERT_EQ(set(0, "No"), accepted(0, "No"));
    ASSERT_EQ(set(1, "10"), accepted(1, "10"));
    EXPECT_FALSE(probe_expiry()) << "detection is off";
    ASSERT_EQ(set(2, "60"), accepted(2, "60"));
    EXPECT_FALSE(cancel_expiry()) << "no port is shut";

    // The new recovery period is what the next shutdown uses.
    const u32 t = gw().now();
    close_lan_port(3);
    // A shutdown arms the recovery one second short of the period: 60 * 100 - 100 = 5900 ticks. A
    // write to the period row while the timer is pending uses the full period instead.
    EXPECT_EQ(cancel_expiry(), t + 60 * HZ - HZ);
}

// ---- VlanTag ---------------------------------------------------------------

struct TagRow {
    const char *name;
    std::string text;
    std::vector<vlan_entry> entries;
};

// Entries are split at commas and their two values at a slash. In the last row 127 commas separate
// 128 empty entries, of which the first twenty are kept as zero pairs. The largest value shows
// that numbers are not cut to the 12 bits of a VLAN id.
std::vector<TagRow> tag_rows() {
    std::vector<vlan_entry> first_twenty;
    for (u32 i = 1; i <= 20; i++)
        first_twenty.push_back({i, 0});
    return {
        {"one_value", "100", {{100, 0}}},
        {"two_entries", "100/200,300", {{100, 200}, {300, 0}}},
        {"not_a_number", "abc", {{0, 0}}},
        {"trailing_comma", "100,", {{100, 0}, {0, 0}}},
        {"untaged_keyword", "untaged/5", {{0, 5}}},
        {"default_spelling_is_no_number", "untagged", {{0, 0}}},
        {"third_value_ignored", "1/2/3", {{1, 2}}},
        {"empty_text", "", {{0, 0}}},
        {"only_commas", ",,", {{0, 0}, {0, 0}, {0, 0}}},
        {"empty_first_value", "/7", {{0, 7}}},
        {"leading_digits", "12ab/7x", {{12, 7}}},
        {"widest_value", "4294967295", {{4294967295u, 0}}},
        {"twenty_exactly", numbered_entries(20), first_twenty},
        // Beyond the table's twenty entries the rest is dropped.
        {"twenty_five_entries", numbered_entries(25), first_twenty},
        {"one_hundred_twenty_eight_empty", std::string(127, ','),
         std::vector<vlan_entry>(20, vlan_entry{0, 0})},
    };
}

class ParseTagTest : public ParamTest, public ::testing::WithParamInterface<TagRow> {};

// Calls the row's modify function directly, so the parser is tested without the control file's own
// handling of the line. This function returns 0 on success, not a byte count.
TEST_P(ParseTagTest, TextGivesEntries) {
    const TagRow &row = GetParam();
    // A full table first, so that entries the new text does not give must be cleared.
    std::string full = "9/9";
    // Starts at 1 because the text already holds its first entry. That makes exactly
    // VLAN_ENTRIES_MAX entries, leaving no slot at zero before the text under test is parsed.
    for (int i = 1; i < VLAN_ENTRIES_MAX; i++)
        full += ",9/9";
    ASSERT_EQ(param_vaule_modify(3, full.c_str()), 0);
    ASSERT_EQ(det.vlan_entry_len, 20);

    EXPECT_EQ(param_vaule_modify(3, row.text.c_str()), 0);

    ASSERT_EQ(det.vlan_entry_len, static_cast<s32>(row.entries.size()));
    // Walks the whole table, not just the counted entries. A shorter list must leave zeros behind
    // it, so after "100" the slots 1 to 19 may no longer hold 9/9.
    for (size_t i = 0; i < VLAN_ENTRIES_MAX; i++) {
        const vlan_entry want = i < row.entries.size() ? row.entries[i] : vlan_entry{0, 0};
        EXPECT_EQ(det.vlan_entries[i].first, want.first) << "entry " << i;
        EXPECT_EQ(det.vlan_entries[i].second, want.second) << "entry " << i;
    }
    // The interface count comes from the four-port configuration and has nothing to do with tags.
    // A changed value after a list of 25 or 128 entries would mean that the parser wrote past the
    // table.
    EXPECT_EQ(det.itf_num, 4) << "state after the entry table overwritten";
    // The stored text is the complete one, even when entries were dropped or a third value was
    // ignored. The text and the table may therefore describe different lists.
    EXPECT_EQ(std::string(det.param_table[3].paraValue), row.text);
}
INSTANTIATE_TEST_SUITE_P(Texts, ParseTagTest, ::testing::ValuesIn(tag_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ParamTest, DefaultTagTextAgainKeepsProbesUntagged) {
    // "untagged" is the current text: nothing is parsed, no entry exists.
    ASSERT_EQ(set(3, "untagged"), accepted(3, "untagged"));
    // The same word written after a different text is parsed and gives one entry of two zeros, as
    // the table of texts shows. Here it equals the current text, so the count stays 0.
    EXPECT_EQ(det.vlan_entry_len, 0);
}

struct TagFramesRow {
    const char *name;
    const char *text;
    std::vector<ldtest::SentProbe> frames;
};
class TagFramesTest : public ParamTest, public ::testing::WithParamInterface<TagFramesRow> {};

// The first cycle is due one second after loading, so the new list is already in force for it. Two
// entries on four ports give eight frames, with the whole set of the first entry ahead of the
// second.
TEST_P(TagFramesTest, NextCycleSendsOneFrameSetPerEntry) {
    const TagFramesRow &row = GetParam();
    ASSERT_EQ(set(3, row.text), accepted(3, row.text));
    gw().clear_sent();
    gw().run(HZ);
    EXPECT_EQ(ldtest::sent_probes(gw().sent()), row.frames);
}
// A value of 0 inserts no tag. "untaged/5" is stored as 0 and 5, so its frames carry the single
// tag 5, and "untaged" alone gives plain frames although an entry exists.
INSTANTIATE_TEST_SUITE_P(Texts, TagFramesTest,
                         ::testing::Values(
                             // The second value is inserted last and so ends up outermost.
                             TagFramesRow{
                                 "two_entries", "100/200,300",
                                 ldtest::joined(four_port_set({200, 100}), four_port_set({300}))},
                             TagFramesRow{"untaged_entry_is_untagged", "untaged", four_port_set()},
                             TagFramesRow{"second_value_only", "untaged/5", four_port_set({5})}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- EthernetType ------------------------------------------------------------

struct TypeRow {
    const char *name;
    const char *text;
    u16 type;
};
class EtherTypeTest : public ParamTest, public ::testing::WithParamInterface<TypeRow> {};

TEST_P(EtherTypeTest, NextFrameCarriesTheType) {
    const TypeRow &row = GetParam();
    ASSERT_EQ(set(4, row.text), accepted(4, row.text));
    EXPECT_EQ(det.EthernetType, row.type);
    // The listing keeps the written text and does not show the type in use. After "zz" it reads
    // "zz" while the frames carry 0xFFFA.
    EXPECT_EQ(listed(4), row.text);
    gw().clear_sent();
    gw().run(HZ);
    const auto sent = gw().sent();
    // Without this the loop below would pass on an empty list, and a detector that sent nothing
    // would look correct.
    ASSERT_FALSE(sent.empty());
    for (const auto &f : sent)
        EXPECT_EQ(ldtest::describe_probe(f.frame).ethertype, row.type);
}
INSTANTIATE_TEST_SUITE_P(Texts, EtherTypeTest,
                         ::testing::Values(TypeRow{"zero_gives_default", "0", 0xFFFA},
                                           TypeRow{"no_number_gives_default", "zz", 0xFFFA},
                                           TypeRow{"with_prefix", "0x88B5", 0x88B5},
                                           TypeRow{"without_prefix_lower_case", "88b5", 0x88B5},
                                           TypeRow{"low_sixteen_bits", "1FFFF", 0xFFFF},
                                           TypeRow{"low_bits_zero_gives_default", "0x10000",
                                                   0xFFFA},
                                           TypeRow{"stops_at_non_hex", "12zz", 0x0012}),
                         [](const auto &info) { return std::string(info.param.name); });

// Sender and receiver must follow the same parameter. If only the sender used the new type, the
// probes crossing the cable would go unrecognised and port 3 would stay open.
TEST_F(ParamTest, ReturningProbeWithTheNewTypeIsStillRecognised) {
    ASSERT_EQ(set(4, "0x88B5"), accepted(4, "0x88B5"));
    gw().lan().cable(sim::Attach::port(2), sim::Attach::port(3));
    gw().run(HZ);
    EXPECT_EQ(gw().cat(kStatus), "00100000\n");
}

// ---- LOOP_DETECT_EANBLE_PORT and LOOP_AUTO_SHUT_LAN -----------------------------

struct MaskRow {
    const char *name;
    sim::Config config;
    u32 index;
    std::vector<std::string> texts;
    u32 detector_state::*mask; // the one the row writes in this layout
    u32 value;
};
class MaskTest : public ParamTest, public ::testing::WithParamInterface<MaskRow> {
  protected:
    // The test framework sets the parameter before it constructs the fixture, so each row can
    // start the gateway in its own layout.
    sim::Config config() const override { return GetParam().config; }
};

// The expected value is the hexadecimal number restricted to existing ports: 0xFF with six ports
// gives 0x3F. The text "10" is 0x10, the bit of port 5, and leaves nothing on four ports.
TEST_P(MaskTest, MaskIsAndedWithThePortSet) {
    const MaskRow &row = GetParam();
    // All four masks are recorded before the writes so that the test can also prove which ones did
    // not change. The detection and shut rows, and the two layouts, must not spill into each
    // other.
    u32 detector_state::*const all[] = {
        &detector_state::detect_port_mask, &detector_state::auto_shut_mask,
        &detector_state::detect_port_mask_8port, &detector_state::auto_shut_mask_8port};
    std::vector<u32> before;
    for (auto m : all)
        before.push_back(det.*m);

    // A first text of "0x3" moves the mask away from its default. When the second text is no
    // number, a kept mask can then be told apart from one reset to the default.
    for (const std::string &text : row.texts)
        EXPECT_EQ(set(row.index, text), accepted(row.index, text)) << "writing " << text;

    EXPECT_EQ(det.*row.mask, row.value);
    for (size_t i = 0; i < std::size(all); i++) {
        if (all[i] == row.mask)
            continue;
        EXPECT_EQ(det.*all[i], before[i]) << "mask " << i << " of the four changed";
    }
    // Even a text that left the mask alone replaces the old one in the listing: after "0x3" and
    // "zz" the row shows "zz" while the mask is still 0x3.
    EXPECT_EQ(listed(row.index), row.texts.back());
}
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Texts, MaskTest,
    ::testing::Values(
        MaskRow{"four_ports_shut_all", {.ports = 4}, 6, {"0xFF"},
                &detector_state::auto_shut_mask, 0x0F},
        MaskRow{"four_ports_detect_two", {.ports = 4}, 5, {"0x3"},
                &detector_state::detect_port_mask, 0x03},
        MaskRow{"text_is_hex", {.ports = 4}, 5, {"10"},
                &detector_state::detect_port_mask, 0x00},
        MaskRow{"no_number_keeps_the_mask", {.ports = 4}, 5, {"0x3", "zz"},
                &detector_state::detect_port_mask, 0x03},
        // The kernel's "%x" takes no sign: "-1" is no number, not every bit.
        MaskRow{"minus_one_is_no_number", {.ports = 4}, 6, {"0x3", "-1"},
                &detector_state::auto_shut_mask, 0x03},
        MaskRow{"plus_is_no_number", {.ports = 4}, 5, {"0x3", "+1"},
                &detector_state::detect_port_mask, 0x03},
        MaskRow{"zero", {.ports = 4}, 6, {"0"},
                &detector_state::auto_shut_mask, 0x00},
        MaskRow{"six_ports", {.ports = 6}, 6, {"0xFF"},
                &detector_state::auto_shut_mask, 0x3F},
        MaskRow{"no_ports", {.ports = 0}, 5, {"0xFF"},
                &detector_state::detect_port_mask, 0x00},
        MaskRow{"eight_ports_shut", {.eight_port = true}, 6, {"0x1FF"},
                &detector_state::auto_shut_mask_8port, 0xFF},
        MaskRow{"eight_ports_detect", {.eight_port = true}, 5, {"0x81"},
                &detector_state::detect_port_mask_8port, 0x81}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ParamTest, MaskTextsAndNumbersDifferUntilWritten) {
    // Before any write the rows show 0x1F, five ports, while the masks in use hold the four
    // existing ones. A test that needs the effective mask has to read the detector state, not the
    // listing.
    EXPECT_EQ(listed(5), "0x1F");
    EXPECT_EQ(listed(6), "0x1F");
    EXPECT_EQ(det.detect_port_mask, 0x0Fu);
    EXPECT_EQ(det.auto_shut_mask, 0x0Fu);
}

// A cable between ports 2 and 3: which port the masks let the detector shut,
// and which loop types it records.
struct MaskEffectRow {
    const char *name;
    std::vector<std::pair<u32, std::string>> writes;
    std::string status;
    std::string types;
};
class MaskEffectTest : public ParamTest, public ::testing::WithParamInterface<MaskEffectRow> {};

// The masks are written before the cable is plugged, so they already apply when the first cycle
// finds the loop. Mask 0x3 allows ports 1 and 2, which leaves port 2 as the one end of the cable
// that may be shut.
TEST_P(MaskEffectTest, LoopShutsWhatTheMasksAllow) {
    const MaskEffectRow &row = GetParam();
    for (const auto &[index, text] : row.writes)
        ASSERT_EQ(set(index, text), accepted(index, text)) << "writing " << index;
    gw().lan().cable(sim::Attach::port(2), sim::Attach::port(3));
    gw().run(HZ);
    EXPECT_EQ(gw().cat(kStatus), row.status);
    EXPECT_EQ(gw().cat(kStatus2), row.types);
}
// The two masks act at different stages. With nothing allowed to be shut, both ends still get type
// 2, whereas a port outside the detection mask gets no type at all.
INSTANTIATE_TEST_SUITE_P(
    Masks, MaskEffectTest,
    ::testing::Values(MaskEffectRow{"defaults_shut_the_higher_port", {}, "00100000\n", "0220\n"},
                      MaskEffectRow{"auto_shut_ports_1_2", {{6, "0x3"}}, "01000000\n", "0220\n"},
                      // Port 3 is not detected: no loop type for it, and it cannot be shut.
                      MaskEffectRow{"detect_ports_1_2", {{5, "0x3"}}, "01000000\n", "0200\n"},
                      MaskEffectRow{"auto_shut_none", {{6, "0"}}, "00000000\n", "0220\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Long value texts --------------------------------------------------------

// A VLAN list of 300 characters: "1,1,1,...".
std::string long_tag_text() {
    std::string text;
    // Each pass adds two characters, so the loop ends at exactly 300, which is 150 entries and a
    // trailing comma. The length is above the 255 stored characters and the count far above the
    // twenty table slots.
    while (text.size() < 300)
        text += "1,";
    return text.substr(0, 300);
}

// The parameter picks the way in: true writes through the control file, false calls the modify
// function directly. The limit has to hold on both.
class LongValueTest : public ParamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LongValueTest, ValueIsCutTo255Characters) {
    const bool through_file = GetParam();
    const std::string text = long_tag_text();
    if (through_file)
        EXPECT_EQ(set(3, text), accepted(3, text));
    else
        EXPECT_EQ(param_vaule_modify(3, text.c_str()), 0);

    // The cut text still holds 128 ones, so the entry count checked below is limited by the table
    // and not by the text length.
    EXPECT_EQ(listed(3), text.substr(0, 255));
    EXPECT_EQ(listed(4), "0xFFFA") << "the next row is untouched";
    EXPECT_EQ(det.vlan_entry_len, VLAN_ENTRIES_MAX);
    // The listing check covers the text of the next row, this one the number in use. Together they
    // show that the long value spilled into neither.
    EXPECT_EQ(det.EthernetType, 0xFFFA);
}
INSTANTIATE_TEST_SUITE_P(Paths, LongValueTest, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "through_the_file" : "direct");
});

} // namespace
