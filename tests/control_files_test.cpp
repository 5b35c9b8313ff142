// The five control files under kelvra/: their texts byte for byte, reads in
// small pieces, every write path and its result, writes that must change
// nothing, opening and closing ports by hand in the operator edition, the
// order the files come and go, and a full round trip on the simulated LAN.
#include "gateway_fixture.hpp"
#include "named_row.hpp"

#include "detector/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using ldtest::PrintTo;

using host_kernel::ProcEvent;
using ::testing::IsEmpty;

constexpr std::string_view kLoopDetect = "kelvra/loop_detect";
constexpr std::string_view kLanStatus = "kelvra/loop_lanstatus";
constexpr std::string_view kOperate = "kelvra/operate_lanport";
constexpr std::string_view kStatus = "kelvra/loop_detect_status";
constexpr std::string_view kStatus2 = "kelvra/loop_detect_status2";
// Creation and removal order.
const std::vector<std::string_view> kAllFiles = {kLoopDetect, kLanStatus, kOperate, kStatus,
                                                 kStatus2};
// operate_lanport is left out because it can only be written. observe() and the piecewise reads
// both go through this list.
const std::vector<std::string_view> kReadable = {kLoopDetect, kLanStatus, kStatus, kStatus2};

const sim::Config kFour{.ports = 4};
const sim::Config kSix{.ports = 6};
const sim::Config kEight{.eight_port = true};
const sim::Config kFourOperator{.ports = 4, .operator_edition = true};
const sim::Config kEightOperator{.eight_port = true, .operator_edition = true};
const sim::Config kTwoOperator{.ports = 2, .operator_edition = true};
const sim::Config kSixOperator{.ports = 6, .operator_edition = true};

// Text of the default layout right after start. Other expected listings are made from it:
// read_rows() swaps the last two 0x1F values for eight ports, and listing_with() finds a row by
// its number and two blanks, so both depend on how these lines are laid out.
const std::string kListingDefault = "index paraName paraValue\n"
                                    "0  Enable=Yes\n"
                                    "1  LoopExistPeriod=5\n"
                                    "2  LoopCancelPeriod=300\n"
                                    "3  VlanTag=untagged\n"
                                    "4  EthernetType=0xFFFA\n"
                                    "5  LOOP_DETECT_EANBLE_PORT=0x1F\n"
                                    "6  LOOP_AUTO_SHUT_LAN=0x1F\n";

// Finds the recovery timer among the pending ones by its address. No value means it is not
// pending, which keeps that case apart from a real expiry, zero included.
std::optional<u32> cancel_expiry() {
    for (const auto &t : host_kernel::pending_timers())
        if (t.timer == &det.loop_cancel_timer)
            return t.expires;
    return std::nullopt;
}

// ---- everything a write could change ---------------------------------------

struct Field {
    const char *name;
    // Position in detector_state, and so also in Observed::det_image.
    std::size_t offset;
    std::size_t size;
};
// clang-format off
#define DET_FIELD(f) Field{#f, offsetof(detector_state, f), sizeof(detector_state::f)}
const Field kDetFields[] = {
    DET_FIELD(LoopbackEnable),         DET_FIELD(LoopExistPeriod),
    DET_FIELD(LoopCancelPeriod),       DET_FIELD(EthernetType),
    DET_FIELD(loop_vlan_tag),          DET_FIELD(vlan_entries),
    DET_FIELD(vlan_entry_len),         DET_FIELD(itf_num),
    DET_FIELD(check_smac),             DET_FIELD(check_dmac),
    DET_FIELD(lan_port_stats),         DET_FIELD(port_status),
    DET_FIELD(eth_loop_type),          DET_FIELD(eth_loop_type_8port),
    DET_FIELD(lan_port_status),        DET_FIELD(lan_port_status_8port),
    DET_FIELD(sleep_lanport_st),       DET_FIELD(sleep_lanport_st_8port),
    DET_FIELD(detect_port_mask),       DET_FIELD(auto_shut_mask),
    DET_FIELD(detect_port_mask_8port), DET_FIELD(auto_shut_mask_8port),
    DET_FIELD(loop_detect_timer),      DET_FIELD(loop_cancel_timer),
    DET_FIELD(restart_AN_ephy_timer),  DET_FIELD(param_table),
    DET_FIELD(restart_AN_ephy_timer_ready), DET_FIELD(restart_AN_ports),
    DET_FIELD(restart_AN_phy),         DET_FIELD(proc_entries),
    DET_FIELD(port_lock),              DET_FIELD(rcv_len_base),
};
#undef DET_FIELD
// clang-format on

struct Observed {
    // Raw bytes of det, so pointers and timer structures are compared by their stored values and
    // not by what they point to.
    std::vector<unsigned char> det_image;
    std::map<std::string, std::string, std::less<>> files;
    std::vector<std::pair<const timer_list *, u32>> timers;
    // Only the number is kept, which is enough to show that the switch was asked for something
    // between two observations.
    std::size_t switch_requests = 0;
    std::size_t sent = 0;
};

// det is copied before the files are read. If a read handler changed state, the first observation
// would hold the old bytes and the second the new ones, so that would show up as a difference as
// well.
Observed observe(sim::Gateway &gw) {
    Observed o;
    const auto *p = reinterpret_cast<const unsigned char *>(&det);
    o.det_image.assign(p, p + sizeof(det));
    for (std::string_view path : kReadable)
        o.files.emplace(path, gw.cat(path));
    // Address and expiry are kept together, so a timer that is stopped, started or moved to
    // another time changes the list.
    for (const auto &t : host_kernel::pending_timers())
        o.timers.emplace_back(t.timer, t.expires);
    o.switch_requests = gw.switch_chip().requests().size();
    o.sent = gw.sent().size();
    return o;
}

// What differs, by name: empty when nothing does.
std::vector<std::string> differences(const Observed &a, const Observed &b) {
    // Both arguments must come from observe(), which fills the same set of paths; at() would throw
    // on a path that one side lacks. The names end up in the failure message and tell which state
    // moved.
    std::vector<std::string> out;
    for (const Field &f : kDetFields)
        if (std::memcmp(a.det_image.data() + f.offset, b.det_image.data() + f.offset, f.size))
            out.push_back(std::string("det.") + f.name);
    for (const auto &[path, text] : a.files)
        if (b.files.at(path) != text)
            out.push_back(path + ": \"" + text + "\" became \"" + b.files.at(path) + "\"");
    if (a.timers != b.timers)
        out.push_back("pending timers");
    if (a.switch_requests != b.switch_requests)
        out.push_back("switch requests made");
    if (a.sent != b.sent)
        out.push_back("frames sent");
    return out;
}

// Matches a whole log line and not a part of it, so expected texts must be complete.
bool log_has(sim::Gateway &gw, std::string_view line) {
    const auto lines = gw.log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- read formats -------------------------------------------------------------

struct ReadRow {
    const char *name;
    sim::Config config;
    // May be empty: the text is then the one right after start.
    std::function<void(sim::Gateway &)> setup;
    std::string_view path;
    std::string text;
};
class ReadFormatTest : public GatewayTestWithParam<ReadRow> {
  protected:
    sim::Config config() const override { return GetParam().config; }
};

// The setup acts on the running gateway and the read comes last, so the text shows the state the
// setup left. The ASSERT keeps a failed read from being reported as a difference in text.
TEST_P(ReadFormatTest, TextByteForByte) {
    const ReadRow &row = GetParam();
    if (row.setup)
        row.setup(gw());
    const host_kernel::ProcRead r = gw().read(row.path);
    ASSERT_TRUE(r.ok()) << "error " << r.error;
    EXPECT_EQ(r.text, row.text);
}

// A result above zero also covers a usage line, which returns the full count. This therefore stops
// at errors but does not prove that a line was taken; the text comparison afterwards does. A
// failed ASSERT leaves only this helper, not the calling test.
void write_all(sim::Gateway &gw, std::string_view path, std::vector<std::string> lines) {
    for (const std::string &l : lines)
        ASSERT_GT(gw.write(path, l), 0) << l;
}

// clang-format off
std::vector<ReadRow> read_rows() {
    std::string listing_eight = kListingDefault;
    // rfind meets row 6's value first; once that reads 0xFF, the second pass finds row 5's. Old
    // and new values are both four characters long.
    for (int i = 0; i < 2; i++)
        listing_eight.replace(listing_eight.rfind("0x1F"), 4, "0xFF");
    return {
        {"loop_detect_after_start", kFour, {}, kLoopDetect, kListingDefault},
        {"loop_detect_eight_ports", kEight, {}, kLoopDetect, listing_eight},
        {"loop_detect_after_writes", kFour,
         [](sim::Gateway &gw) {
             // Four writes on four different rows; rows 2, 4 and 5 are not written and must keep
             // their start values in the text.
             write_all(gw, kLoopDetect, {"0  No", "1  10", "3  100/200", "6  0x3"});
         },
         kLoopDetect,
         "index paraName paraValue\n"
         "0  Enable=No\n"
         "1  LoopExistPeriod=10\n"
         "2  LoopCancelPeriod=300\n"
         "3  VlanTag=100/200\n"
         "4  EthernetType=0xFFFA\n"
         "5  LOOP_DETECT_EANBLE_PORT=0x1F\n"
         "6  LOOP_AUTO_SHUT_LAN=0x3\n"},
        // A single space before the fifth flag.
        {"lanstatus_after_start", kFour, {}, kLanStatus, "1  1  1  1 1\n"},
        {"lanstatus_written", kSix,
         [](sim::Gateway &gw) { write_all(gw, kLanStatus, {"0  0", "4  7"}); },
         kLanStatus, "0  1  1  1 7\n"},
        {"lanstatus_eight_ports", kEight, {}, kLanStatus, "1  1  1  1  1  1  1  1\n"},
        {"lanstatus_eight_ports_written", kEight,
         [](sim::Gateway &gw) { write_all(gw, kLanStatus, {"7  0", "2  3"}); },
         kLanStatus, "1  1  3  1  1  1  1  0\n"},
        {"status_after_start", kFour, {}, kStatus, "00000000\n"},
        {"status_port_3_shut", kFour, [](sim::Gateway &) { close_lan_port(3); },
         kStatus, "00100000\n"},
        {"status_port_5_of_six_shut", kSix, [](sim::Gateway &) { close_lan_port(5); },
         kStatus, "00001000\n"},
        {"status_eight_ports_port_8_shut", kEight, [](sim::Gateway &) { close_lan_port(8); },
         kStatus, "00000001\n"},
        {"status2_after_start", kFour, {}, kStatus2, "0000\n"},
        // Port 1 looped back on itself, ports 2 and 3 cabled together.
        {"status2_after_loops", kFour,
         [](sim::Gateway &gw) {
             // Port 1 hears its own probe, which gives digit 1; ports 2 and 3 hear each other's,
             // which gives 2 for both. Port 4 has nothing attached and stays 0.
             gw.lan().loop_device(sim::Attach::port(1));
             gw.lan().cable(sim::Attach::port(2), sim::Attach::port(3));
             // One simulated second is enough for the first probe cycle after start.
             gw.run(HZ);
         },
         kStatus2, "1220\n"},
        {"status2_eight_ports", kEight, {}, kStatus2, "00000000\n"},
        {"status2_eight_ports_after_loop", kEight,
         [](sim::Gateway &gw) {
             gw.lan().loop_device(sim::Attach::port(8));
             gw.run(HZ);
         },
         kStatus2, "00000001\n"},
    };
}
// clang-format on
INSTANTIATE_TEST_SUITE_P(Files, ReadFormatTest, ::testing::ValuesIn(read_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- reads in pieces ----------------------------------------------------------

class ChunkedReadTest : public GatewayTestWithParam<std::tuple<std::string_view, std::size_t>> {};

// Reads the file whole, then again in pieces of the given size, and checks each handler call as
// well as the joined text. Nothing changes the state between the two reads, so both must give the
// same bytes.
TEST_P(ChunkedReadTest, PiecesReassembleWithEofAtTheEnd) {
    const auto [path, chunk] = GetParam();
    close_lan_port(2); // some text that is not the initial one
    const std::string whole = gw().cat(path);
    ASSERT_FALSE(whole.empty());
    const long len = static_cast<long>(whole.size());

    const host_kernel::ProcRead r = gw().read(path, chunk);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.text, whole);

    long expected_offset = 0;
    for (const auto &call : r.calls) {
        SCOPED_TRACE("call at offset " + std::to_string(call.offset));
        EXPECT_EQ(call.offset, expected_offset) << "pieces must follow one another";
        // start_value is an offset only when the handler pointed *start into the page, so this
        // must hold before the next check means anything.
        ASSERT_EQ(call.start, host_kernel::ProcHandlerCall::Start::InPage);
        EXPECT_EQ(call.start_value, call.offset) << "*start = page + offset";
        // For the nine bytes of loop_detect_status and a count of 7, the first call returns 7 at
        // offset 0 without eof. The second returns 9 - 7 = 2 at offset 7 with eof, since 7 + 7
        // reaches the end.
        EXPECT_EQ(call.result, std::min<long>(call.count, len - call.offset));
        // eof exactly on the calls that reach the end of the text.
        EXPECT_EQ(call.eof, call.offset + call.count >= len);
        expected_offset += call.result;
    }
    EXPECT_EQ(expected_offset, len);
}
// Four files by three sizes make twelve tests. Size 1 gives each byte its own call, 7 splits
// inside the texts, and 64 takes the short ones in a single call.
INSTANTIATE_TEST_SUITE_P(
    Files, ChunkedReadTest,
    ::testing::Combine(::testing::ValuesIn(kReadable),
                       ::testing::Values(std::size_t{1}, std::size_t{7}, std::size_t{64})),
    [](const auto &info) {
        // Test names may not hold a slash, so the directory part is cut off.
        std::string name(std::get<0>(info.param).substr(std::strlen("kelvra/")));
        return name + "_by_" + std::to_string(std::get<1>(info.param));
    });

// A reader asking past the end gets nothing and eof, from every read handler.
class ReadPastEndTest : public GatewayTest {};
// Calls the handlers directly so that the offset can be chosen freely: 3000 lies beyond the end of
// each of these texts.
TEST_F(ReadPastEndTest, NothingAndEof) {
    using handler = int (*)(char *, char **, long, int, int *, void *);
    const std::pair<const char *, handler> handlers[] = {
        {"loop_detect", loop_detect_read_proc},
        {"loop_lanstatus", loop_lanstatus_read_proc},
        {"loop_detect_status", loop_detect_status_read_proc},
        {"loop_detect_status2", loop_detect_status2_read_proc},
    };
    for (const auto &[name, read] : handlers) {
        // Page, start and eof are fresh for each handler, so a value left by one cannot pass for
        // the next one's answer.
        std::vector<char> page(PROC_PAGE_SIZE);
        char *start = nullptr;
        int eof = 0;
        EXPECT_EQ(read(page.data(), &start, 3000, 64, &eof, nullptr), 0) << name;
        EXPECT_EQ(eof, 1) << name;
    }
}

// ---- write paths ----------------------------------------------------------------

enum class Outcome {
    Taken,    // accepted: the bytes copied
    Usage,    // unparsable: a usage line, the writer's full count, nothing changed
    Rejected, // -EFAULT, nothing changed
};

struct WriteRow {
    const char *name;
    sim::Config config;
    std::string_view path;
    std::string text;
    Outcome outcome;
    std::vector<std::string> log; // lines that must appear in the kernel log
    // Checked for Taken rows only; rows with another outcome are held to no change at all.
    std::vector<std::pair<std::string_view, std::string>> after = {}; // file texts afterwards
};
class WritePathTest : public GatewayTestWithParam<WriteRow> {
  protected:
    sim::Config config() const override { return GetParam().config; }
};

// The observation before the write is the reference for rows that must change nothing. The kernel
// log is not part of it, so a usage line or a logged buffer does not count as a difference.
TEST_P(WritePathTest, ResultAndEffect) {
    const WriteRow &row = GetParam();
    const Observed before = observe(gw());

    const int result = gw().write(row.path, row.text);

    const int count = static_cast<int>(row.text.size() + 1); // echo adds the newline
    // For example, "1  10" is five characters, so a taken write returns 6. A usage row returns the
    // full count too; the log line and the unchanged state tell it apart from a taken one.
    EXPECT_EQ(result, row.outcome == Outcome::Rejected ? -EFAULT : count);
    for (const std::string &l : row.log)
        EXPECT_TRUE(log_has(gw(), l)) << "missing log line: " << l;
    if (row.outcome != Outcome::Taken) {
        EXPECT_THAT(differences(before, observe(gw())), IsEmpty());
        return;
    }
    for (const auto &[path, text] : row.after)
        EXPECT_EQ(gw().cat(path), text) << path;
}

// The line logged for the copied buffer. The expected text stops before the newline that echo
// adds.
std::string get_buf(std::string_view text) {
    return "loop_lanstatus_write_proc:get_buf=" + std::string(text);
}
const char kDetectUsage[] = "usage: <num>  <value>";
// The ranges follow each file's own numbering. loop_lanstatus counts ports from 0, so four ports
// are 0 to 3; operate_lanport counts from 1 and keeps 0 for all ports, so its range ends at the
// port count.
const char kLanStatusUsage4[] = "usage: <num(0~3))>  <value(0~1)>";
const char kOperateUsage4[] = "usage: <lanport(0~4))>  <value(0~1)>";
const char kOperateUsage8[] = "usage: <lanport(0~8))>  <value(0~1)>";

// Replaces what stands between the equals sign and the end of the row's line. For row 1 and "10",
// the search finds "1  ", the next equals sign follows LoopExistPeriod, and the single character 5
// gives way to 10. A row number with two blanks occurs only at the start of a line, so the first
// match is the right one.
std::string listing_with(int row, std::string_view text) {
    std::string l = kListingDefault;
    const std::size_t at = l.find(std::to_string(row) + "  ");
    const std::size_t eq = l.find('=', at);
    l.replace(eq + 1, l.find('\n', eq) - eq - 1, text);
    return l;
}

// clang-format off
std::vector<WriteRow> write_rows() {
    using O = Outcome;
    return {
        // loop_detect
        {"detect_period", kFour, kLoopDetect, "1  10", O::Taken, {},
         {{kLoopDetect, listing_with(1, "10")}}},
        {"detect_extra_blanks", kFour, kLoopDetect, "4   0x88B5", O::Taken, {},
         {{kLoopDetect, listing_with(4, "0x88B5")}}},
        {"detect_index_seven", kFour, kLoopDetect, "7  x", O::Rejected, {}},
        {"detect_negative_index", kFour, kLoopDetect, "-1  x", O::Rejected, {}},
        {"detect_no_number", kFour, kLoopDetect, "hello", O::Usage, {kDetectUsage}},
        {"detect_index_only", kFour, kLoopDetect, "1", O::Usage, {kDetectUsage}},
        {"detect_empty_line", kFour, kLoopDetect, "", O::Usage, {kDetectUsage}},
        {"detect_negative_period", kFour, kLoopDetect, "1  -5", O::Rejected, {}},
        {"detect_recovery_period_overflow", kFour, kLoopDetect, "2  42949673", O::Rejected, {}},
        // The kernel's "%d" takes a '-' but no '+'.
        {"detect_plus_index", kFour, kLoopDetect, "+1  10", O::Usage, {kDetectUsage}},
        {"detect_plus_period_is_text", kFour, kLoopDetect, "1  +3", O::Taken, {},
         {{kLoopDetect, listing_with(1, "+3")}}},
        // loop_lanstatus: the buffer is logged on every write
        {"lanstatus_port_3", kFour, kLanStatus, "2  0", O::Taken, {get_buf("2  0")},
         {{kLanStatus, "1  1  0  1 1\n"}}},
        {"lanstatus_value_not_range_checked", kFour, kLanStatus, "3  5", O::Taken,
         {get_buf("3  5")}, {{kLanStatus, "1  1  1  5 1\n"}}},
        {"lanstatus_index_is_port_count", kFour, kLanStatus, "4  0", O::Rejected, {get_buf("4  0")}},
        {"lanstatus_negative_index", kFour, kLanStatus, "-1  0", O::Rejected, {get_buf("-1  0")}},
        {"lanstatus_no_number", kFour, kLanStatus, "x", O::Usage, {get_buf("x"), kLanStatusUsage4}},
        {"lanstatus_one_number", kFour, kLanStatus, "2", O::Usage, {get_buf("2"), kLanStatusUsage4}},
        {"lanstatus_plus_index", kFour, kLanStatus, "+2  0", O::Usage,
         {get_buf("+2  0"), kLanStatusUsage4}},
        {"lanstatus_plus_value", kFour, kLanStatus, "2  +0", O::Usage,
         {get_buf("2  +0"), kLanStatusUsage4}},
        {"lanstatus_fifth_of_six", kSix, kLanStatus, "4  0", O::Taken, {get_buf("4  0")},
         {{kLanStatus, "1  1  1  1 0\n"}}},
        // Six ports counted, five flags kept: the sixth has none.
        {"lanstatus_sixth_of_six", kSix, kLanStatus, "5  0", O::Rejected, {get_buf("5  0")}},
        {"lanstatus_eighth_port", kEight, kLanStatus, "7  0", O::Taken, {get_buf("7  0")},
         {{kLanStatus, "1  1  1  1  1  1  1  0\n"}}},
        {"lanstatus_ninth_port", kEight, kLanStatus, "8  0", O::Rejected, {get_buf("8  0")}},
        // operate_lanport
        {"operate_close_all", kFourOperator, kOperate, "0  0", O::Taken, {},
         {{kStatus, "11110000\n"}}},
        {"operate_close_one", kFourOperator, kOperate, "2  0", O::Taken, {},
         {{kStatus, "01000000\n"}}},
        // Port 0 acts on ports 1 to 4 in the default layout, however many it counts.
        {"operate_close_all_of_two", kTwoOperator, kOperate, "0  0", O::Taken, {},
         {{kStatus, "11110000\n"}}},
        {"operate_close_all_of_six", kSixOperator, kOperate, "0  0", O::Taken, {},
         {{kStatus, "11110000\n"}}},
        {"operate_port_five", kFourOperator, kOperate, "5  1", O::Rejected, {}},
        {"operate_value_two", kFourOperator, kOperate, "1  2", O::Rejected, {}},
        {"operate_negative_port", kFourOperator, kOperate, "-1  0", O::Rejected, {}},
        {"operate_no_number", kFourOperator, kOperate, "x", O::Usage, {kOperateUsage4}},
        {"operate_plus_port", kFourOperator, kOperate, "+2  0", O::Usage, {kOperateUsage4}},
        {"operate_eight_close_all", kEightOperator, kOperate, "0  0", O::Taken, {},
         {{kStatus, "11111111\n"}}},
        {"operate_eight_port_eight", kEightOperator, kOperate, "8  0", O::Taken, {},
         {{kStatus, "00000001\n"}}},
        {"operate_eight_port_nine", kEightOperator, kOperate, "9  0", O::Rejected, {}},
        {"operate_eight_no_number", kEightOperator, kOperate, "0", O::Usage, {kOperateUsage8}},
    };
}
// clang-format on
INSTANTIATE_TEST_SUITE_P(Writes, WritePathTest, ::testing::ValuesIn(write_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- counts of 1024 and more: 1023 bytes are taken ---------------------------------

std::string padded(std::string text, std::size_t size, char pad) {
    // resize() would also cut a text longer than size; the callers here ask for more than their
    // text holds, so it just pads.
    text.resize(size, pad);
    return text;
}

struct BigWriteRow {
    const char *name;
    std::string_view path;
    std::string bytes; // written as they are
    // For a write that is taken, the number of bytes copied, which can be less than the number
    // offered.
    int result;
    std::vector<std::string> log;
    std::pair<std::string_view, std::string> after;
};
class BigWriteTest : public GatewayTestWithParam<BigWriteRow> {};

// Raw writes add no newline, so the count offered is exactly the size of bytes. A taken write
// reports what was copied: 1023 when 1023 bytes are offered, and still 1023 when 2000 are.
TEST_P(BigWriteTest, AtMost1023BytesCopied) {
    const BigWriteRow &row = GetParam();
    EXPECT_EQ(host_kernel::write_proc_file_raw(row.path, row.bytes), row.result);
    // The message gives the length instead of the text, as the expected line runs to more than a
    // thousand characters.
    for (const std::string &l : row.log)
        EXPECT_TRUE(log_has(gw(), l)) << "missing log line of " << l.size() << " characters";
    EXPECT_EQ(gw().cat(row.after.first), row.after.second);
}

// clang-format off
std::vector<BigWriteRow> big_write_rows() {
    // Both numbers stand at the front with a blank after them, so the run of x that follows plays
    // no part in the values.
    const std::string lanstatus = padded("2  0 ", 1500, 'x');
    // The 1 and its 1022 blanks fill bytes 0 to 1022, and the 10 begins at byte 1023, just past
    // the copy. The handler sees an index without a value and returns the full 1025.
    const std::string late_value = padded("1", 1023, ' ') + "10";
    const std::pair<std::string_view, std::string> period_ten{kLoopDetect, listing_with(1, "10")};
    return {
        {"exactly_1023", kLoopDetect, padded("1  10", 1023, ' '), 1023, {}, period_ten},
        {"exactly_1024", kLoopDetect, padded("1  10", 1024, ' '), 1023, {}, period_ten},
        {"two_thousand", kLoopDetect, padded("1  10", 2000, ' '), 1023, {}, period_ten},
        // The value lies beyond byte 1023: never seen, so the usage line and the
        // writer's whole count.
        {"value_past_the_copy", kLoopDetect, late_value, static_cast<int>(late_value.size()),
         {kDetectUsage}, {kLoopDetect, kListingDefault}},
        // The logged buffer is the 1023 bytes copied.
        {"lanstatus_logs_what_was_copied", kLanStatus, lanstatus, 1023,
         {get_buf(lanstatus.substr(0, 1023))}, {kLanStatus, "1  1  0  1 1\n"}},
    };
}
// clang-format on
INSTANTIATE_TEST_SUITE_P(Counts, BigWriteTest, ::testing::ValuesIn(big_write_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a failed user copy ------------------------------------------------------------

struct CopyFailRow {
    const char *name;
    sim::Config config;
    std::string_view path;
    std::string text;
    std::pair<std::string_view, std::string> when_copied; // the effect once the copy works
};
class CopyFailTest : public GatewayTestWithParam<CopyFailRow> {
  protected:
    sim::Config config() const override { return GetParam().config; }
};

TEST_P(CopyFailTest, FailsWithEfaultAndChangesNothing) {
    const CopyFailRow &row = GetParam();
    const Observed before = observe(gw());
    // Kept on its own because Observed does not hold the log.
    const std::vector<std::string> log_before = gw().log();

    // Fails just the next copy, so the second write below works without a reset.
    host_kernel::fail_copy_from_user_nth(1);
    EXPECT_EQ(gw().write(row.path, row.text), -EFAULT);
    EXPECT_THAT(differences(before, observe(gw())), IsEmpty());
    EXPECT_EQ(gw().log(), log_before) << "nothing logged for a buffer never copied";

    // The same write goes through once the copy works.
    EXPECT_EQ(gw().write(row.path, row.text), static_cast<int>(row.text.size() + 1));
    EXPECT_EQ(gw().cat(row.when_copied.first), row.when_copied.second);
}
// One row for each of the three files that can be written. operate_lanport needs the operator
// edition, since its file is not created otherwise.
INSTANTIATE_TEST_SUITE_P(
    Files, CopyFailTest,
    ::testing::Values(
        CopyFailRow{
            "loop_detect", kFour, kLoopDetect, "1  10", {kLoopDetect, listing_with(1, "10")}},
        CopyFailRow{"loop_lanstatus", kFour, kLanStatus, "2  0", {kLanStatus, "1  1  0  1 1\n"}},
        CopyFailRow{"operate_lanport", kFourOperator, kOperate, "0  0", {kStatus, "11110000\n"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- writes that change nothing ---------------------------------------------------

// Both timers pending, so an applied write would show in their expiries, and
// numbers that differ from what their texts would give.
class UnchangedTextTest : public GatewayTestWithParam<const char *> {
  protected:
    sim::Config config() const override { return kFour; }
    // The base SetUp comes first, as the gateway must be running for the rest. Time moves on after
    // start and again after the port is closed, so a timer set again by the write would get
    // another expiry than the one now pending.
    void SetUp() override {
        GatewayTestWithParam::SetUp();
        gw().run(2 * HZ);
        close_lan_port(2);
        gw().run(HZ);
        // The listing still says 0xFFFA and 0x1F while the numbers now differ. A write that parsed
        // its text again would put 0xFFFA in place of 0x88B5, or 0x1F in place of a mask, and the
        // comparison would name the field.
        det.EthernetType = 0x88B5;
        det.detect_port_mask = 0x03;
        det.auto_shut_mask = 0x05;
    }
};

// An ignored write still returns its full count, so the writer sees success; the comparison is
// what shows that nothing was applied.
TEST_P(UnchangedTextTest, CurrentTextAgainIsIgnored) {
    const std::string line = GetParam();
    const Observed before = observe(gw());
    EXPECT_EQ(gw().write(kLoopDetect, line), static_cast<int>(line.size() + 1));
    EXPECT_THAT(differences(before, observe(gw())), IsEmpty());
}
// The lines repeat the seven start texts of kListingDefault, so a changed default there needs the
// same change here.
INSTANTIATE_TEST_SUITE_P(Rows, UnchangedTextTest,
                         ::testing::Values("0  Yes", "1  5", "2  300", "3  untagged", "4  0xFFFA",
                                           "5  0x1F", "6  0x1F"),
                         [](const auto &info) { return "row" + std::to_string(info.index); });

class IgnoredIndexTest : public GatewayTest {};
// Rows run from 0 to 6, so 7 is the first past the end, and 0xFFFFFFFF is what -1 becomes as a
// u32. The function is called directly because a write to the file with such an index ends in
// -EFAULT.
TEST_F(IgnoredIndexTest, RowsBeyondTheTableAreIgnored) {
    gw().run(2 * HZ);
    const Observed before = observe(gw());
    for (u32 index : {7u, 8u, 0xFFFFFFFFu}) {
        EXPECT_EQ(param_vaule_modify(index, "1"), 0) << index;
        EXPECT_THAT(differences(before, observe(gw())), IsEmpty()) << index;
    }
}

// ---- acceptance flags --------------------------------------------------------------

class LanStatusEffectTest : public GatewayTest {};
// The flag that counts is that of the port named in the probe. With both flags of the cabled pair
// cleared, neither probe is taken. With port 2's flag set again, its probe arriving on port 3 is
// enough to find the loop and shut port 3, the higher of the two.
TEST_F(LanStatusEffectTest, ClearedFlagsMakeProbesOrdinaryTraffic) {
    // Indexes start at 0: index 1 is port 2, and index 2 in the next write is port 3.
    ASSERT_GT(gw().write(kLanStatus, "1  0"), 0);
    ASSERT_GT(gw().write(kLanStatus, "2  0"), 0);
    gw().lan().cable(sim::Attach::port(2), sim::Attach::port(3));
    // Longer than the probe period of five seconds, so the ports stay open through repeated
    // probing and not just the first cycle.
    gw().run(6 * HZ);
    EXPECT_EQ(gw().cat(kStatus), "00000000\n");
    EXPECT_EQ(gw().cat(kStatus2), "0000\n");
    EXPECT_GT(gw().port(3).to_stack, 0u) << "port 2's probes passed on";
    EXPECT_GT(gw().port(2).to_stack, 0u) << "port 3's probes passed on";

    // One flag back: the loop is found.
    ASSERT_GT(gw().write(kLanStatus, "1  1"), 0);
    // One more probe period, so a cycle runs with the flag back.
    gw().run(5 * HZ);
    EXPECT_EQ(gw().cat(kStatus), "00100000\n");
}

// ---- operator edition --------------------------------------------------------------

class OperatorTest : public GatewayTest {
  protected:
    sim::Config config() const override { return kFourOperator; }
    // Asks the simulated switch about the PHY's power, which is independent of the detector's own
    // record in the status file.
    bool dark(int port) { return gw().switch_chip().powered_down(gw().phy_of(port)); }
};

// Closing by hand has three effects that are checked apart: the status digit, the PHY's power and
// the sleep entry, where 0 means asleep. Opening port 3 must undo all three for that port and
// leave the others asleep.
TEST_F(OperatorTest, CloseAllThenOpenOne) {
    ASSERT_EQ(gw().write(kOperate, "0  0"), 5);
    EXPECT_EQ(gw().cat(kStatus), "11110000\n");
    for (int p = 1; p <= 4; p++) {
        EXPECT_TRUE(dark(p)) << "port " << p;
        EXPECT_EQ(det.sleep_lanport_st[p - 1], 0) << "port " << p << " asleep";
    }
    EXPECT_EQ(det.sleep_lanport_st[4], 1) << "no fifth port acted on";

    ASSERT_EQ(gw().write(kOperate, "3  1"), 5);
    EXPECT_EQ(gw().cat(kStatus), "11010000\n");
    EXPECT_FALSE(dark(3));
    EXPECT_EQ(det.sleep_lanport_st[2], 1);
    for (int p : {1, 2, 4})
        EXPECT_EQ(det.sleep_lanport_st[p - 1], 0) << "port " << p;
}

TEST_F(OperatorTest, SleepingPortsStayShutThroughRecovery) {
    ASSERT_EQ(gw().write(kOperate, "0  0"), 5);
    ASSERT_EQ(gw().write(kOperate, "3  1"), 5);
    // Two recovery periods, well past the point where a port shut by a loop would be opened again.
    gw().run(2 * det.LoopCancelPeriod * HZ);
    EXPECT_EQ(gw().cat(kStatus), "11010000\n");
    for (int p : {1, 2, 4})
        EXPECT_TRUE(dark(p)) << "port " << p;
    EXPECT_FALSE(dark(3));
}

TEST_F(OperatorTest, LoopShutPortRecoversWhileTheSleepingOneStaysShut) {
    ASSERT_EQ(gw().write(kOperate, "2  0"), 5);
    // Port 3 is shut by detection and port 2 by hand, so the same recovery meets both kinds.
    const sim::ElementId loop = gw().lan().loop_device(sim::Attach::port(3));
    gw().run(HZ);
    ASSERT_EQ(gw().cat(kStatus), "01100000\n");
    // Removed before recovery is due; a loop still in place would be found again and port 3 shut
    // once more.
    gw().lan().remove(loop);
    // Recovery falls due within one period of the shutdown, and the shutdown came before this
    // point.
    gw().run(det.LoopCancelPeriod * HZ);
    EXPECT_EQ(gw().cat(kStatus), "01000000\n");
    EXPECT_TRUE(dark(2));
    EXPECT_FALSE(dark(3));
}

TEST_F(OperatorTest, EveryPortOfTheEightGetsItsSleepEntry) {
    // Replaces the four-port gateway that the fixture started with.
    boot(kEightOperator);
    ASSERT_EQ(gw().write(kOperate, "0  0"), 5);
    for (int p = 1; p <= 8; p++)
        EXPECT_EQ(det.sleep_lanport_st_8port[p - 1], 0) << "port " << p;
    // The eight-port layout has its own array of sleep entries, so closing its ports must leave
    // this one at its start values.
    EXPECT_THAT(det.sleep_lanport_st, ::testing::Each(1)) << "the default layout's entries";
    gw().run(2 * det.LoopCancelPeriod * HZ);
    EXPECT_EQ(gw().cat(kStatus), "11111111\n");
}

TEST_F(OperatorTest, FlagClearedAtRunTimeTakesNothing) {
    gw().set_operator_edition(false);
    const Observed before = observe(gw());
    // An unchanged number of copies shows that the edition is checked before the writer's buffer
    // is touched.
    const std::uint64_t copies = host_kernel::copy_from_user_calls();
    // Neither an error nor the count: the write reports that zero bytes were taken.
    EXPECT_EQ(gw().write(kOperate, "0  0"), 0);
    EXPECT_EQ(host_kernel::copy_from_user_calls(), copies) << "the buffer was read";
    EXPECT_THAT(differences(before, observe(gw())), IsEmpty());
    gw().set_operator_edition(true); // so that stop removes the file it created
}

// ---- creation and removal ----------------------------------------------------------

std::vector<ProcEvent> events(ProcEvent::Kind kind, const std::vector<std::string_view> &paths) {
    std::vector<ProcEvent> out;
    for (std::string_view p : paths)
        out.push_back({kind, std::string(p)});
    return out;
}

class ProcLifecycleTest : public GatewayTestWithParam<bool> {
  protected:
    // The parameter is true for the operator edition, the one that has operate_lanport.
    sim::Config config() const override { return GetParam() ? kFourOperator : kFour; }
};

TEST_P(ProcLifecycleTest, CreatedAndRemovedInOrder) {
    std::vector<std::string_view> files = kAllFiles;
    // std::erase keeps the order of the remaining paths, which the comparison of events depends
    // on.
    if (!GetParam())
        std::erase(files, kOperate);
    const std::vector<ProcEvent> created = events(ProcEvent::Kind::Created, files);
    EXPECT_EQ(host_kernel::proc_events(), created);
    EXPECT_EQ(host_kernel::proc_exists(kOperate), GetParam());
    for (std::string_view f : files)
        EXPECT_EQ(host_kernel::proc_mode(f), 0u) << f;

    gw().unload();
    // The event record keeps growing, so after unload it must hold the creations followed by the
    // removals. Files are removed in the order they were created, not in reverse.
    std::vector<ProcEvent> all = created;
    for (const ProcEvent &e : events(ProcEvent::Kind::Removed, files))
        all.push_back(e);
    EXPECT_EQ(host_kernel::proc_events(), all);
    EXPECT_THAT(host_kernel::proc_paths(), IsEmpty());
}
INSTANTIATE_TEST_SUITE_P(Editions, ProcLifecycleTest, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "operator" : "standard");
});

class CreateFailureTest : public GatewayTestWithParam<std::string_view> {
  protected:
    sim::Config config() const override { return kFourOperator; }
};

TEST_P(CreateFailureTest, FailedFileIsSkippedOthersStillCome) {
    const std::string_view failing = GetParam();
    // The gateway from SetUp has already created its files, so the test boots again with the
    // failure armed by the callback.
    boot(kFourOperator, [&] { host_kernel::fail_proc_create(failing); });

    std::vector<ProcEvent> expected;
    std::vector<std::string_view> others;
    for (std::string_view f : kAllFiles) {
        // The failed attempt leaves an event in its own place, so the list also shows that
        // creation went on with the next file.
        expected.push_back({f == failing ? ProcEvent::Kind::CreateFailed : ProcEvent::Kind::Created,
                            std::string(f)});
        if (f != failing)
            others.push_back(f);
    }
    EXPECT_EQ(host_kernel::proc_events(), expected);
    // A control file that cannot be created does not make start fail.
    EXPECT_EQ(gw().init_result(), 0);
    EXPECT_FALSE(host_kernel::proc_exists(failing));
    for (std::string_view f : others) {
        if (f == kOperate)
            continue; // write-only
        EXPECT_FALSE(gw().cat(f).empty()) << f << " unreadable";
    }
    gw().run(HZ);
    EXPECT_FALSE(gw().sent().empty()) << "start went on to start detection";

    // Stop removes only what was created.
    gw().unload();
    const std::vector<ProcEvent> removed = events(ProcEvent::Kind::Removed, others);
    const std::vector<ProcEvent> all = host_kernel::proc_events();
    // Skips the five creation events, the failed one included. The rest must be four removals,
    // with none for the file that was not created.
    EXPECT_EQ(std::vector<ProcEvent>(all.begin() + static_cast<long>(expected.size()), all.end()),
              removed);
}
INSTANTIATE_TEST_SUITE_P(Files, CreateFailureTest, ::testing::ValuesIn(kAllFiles),
                         [](const auto &info) {
                             return std::string(info.param.substr(std::strlen("kelvra/")));
                         });

// ---- round trip -----------------------------------------------------------------

class RoundTripTest : public GatewayTest {
  protected:
    sim::Config config() const override { return kFour; }
};

TEST_F(RoundTripTest, ConfigureFindRecoverThroughTheFiles) {
    // The writes take no simulated time, so this is also the moment from which the new probe
    // period counts.
    const u32 loaded_at = gw().now();
    ASSERT_EQ(gw().write(kLoopDetect, "1  2"), 5);
    ASSERT_EQ(gw().write(kLoopDetect, "2  20"), 6);
    // Fourteen characters and the newline. A comma starts a new entry, so the first entry is the
    // single tag 100.
    ASSERT_EQ(gw().write(kLoopDetect, "3  100,200/300"), 15);
    EXPECT_EQ(gw().cat(kLoopDetect), "index paraName paraValue\n"
                                     "0  Enable=Yes\n"
                                     "1  LoopExistPeriod=2\n"
                                     "2  LoopCancelPeriod=20\n"
                                     "3  VlanTag=100,200/300\n"
                                     "4  EthernetType=0xFFFA\n"
                                     "5  LOOP_DETECT_EANBLE_PORT=0x1F\n"
                                     "6  LOOP_AUTO_SHUT_LAN=0x1F\n");

    // A cable between ports 2 and 3; the first cycle is two seconds out now.
    const sim::ElementId cable = gw().lan().cable(sim::Attach::port(2), sim::Attach::port(3));
    ASSERT_TRUE(gw().run_until([&] { return gw().cat(kStatus) != "00000000\n"; }, 10 * HZ));
    const u32 found_at = gw().now();
    // Exactly two seconds, not merely within the limit above: writing the period restarts the wait
    // for the next cycle with the new value.
    EXPECT_EQ(found_at, loaded_at + 2 * HZ);
    EXPECT_EQ(gw().cat(kStatus), "00100000\n");
    EXPECT_EQ(gw().cat(kStatus2), "0220\n");
    EXPECT_EQ(gw().cat(kLanStatus), "1  1  1  1 1\n");
    const auto sent = gw().sent();
    ASSERT_FALSE(sent.empty());
    // 95 bytes for an untagged probe plus four for the tag.
    EXPECT_EQ(sent.front().frame.size(), 99u) << "one tag on the first entry's probes";
    // Recovery is due one second short of the period: with 20 seconds, 19 after the shutdown.
    EXPECT_EQ(cancel_expiry(), found_at + 20 * HZ - HZ);

    // Recovery with the cable still there: reopened, found again by the burst.
    gw().run(19 * HZ);
    EXPECT_EQ(gw().cat(kStatus), "00100000\n");
    EXPECT_EQ(cancel_expiry(), found_at + 38 * HZ) << "a new shutdown, a new period";

    // Cable gone: the next recovery reopens for good.
    gw().lan().remove(cable);
    // Arrives 38 seconds after found_at, at the second recovery. With the cable gone nothing shuts
    // the port again, so no new recovery is pending and both status files return to zeros.
    gw().run(19 * HZ);
    EXPECT_EQ(gw().cat(kStatus), "00000000\n");
    EXPECT_EQ(gw().cat(kStatus2), "0000\n");
    EXPECT_FALSE(cancel_expiry());
    EXPECT_TRUE(gw().link_up(3));
}

} // namespace
