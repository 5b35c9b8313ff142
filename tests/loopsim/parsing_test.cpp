// The parsers behind loopsim's scripts: durations, shell-style words, MAC
// addresses, and the cooked header of capture records.
#include "capture.hpp"
#include "duration.hpp"
#include "frame_info.hpp"
#include "words.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace {

using loopsim::Tick;
using loopsim::UsageError;

// A row's name in test output: its text, with what a test name cannot hold
// replaced, after the row's number (two rows may differ in punctuation only).
std::string row_name(std::size_t index, std::string_view text) {
    // The empty text still gets a usable name: row 0 of the bad durations becomes "r0_", and
    // "1.5s" at index 1 becomes "r1_1_5s".
    std::string name = "r" + std::to_string(index) + "_";
    // The cast matters for bytes above 0x7F: where char is signed they are negative, and isalnum
    // is undefined for negative values other than EOF.
    for (const char c : text)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}
template <typename Row> std::string name_of(const ::testing::TestParamInfo<Row> &info) {
    // A row type needs just one of the two members, because the branch not taken is discarded at
    // compile time. Split has line; the duration and mistake rows have text.
    if constexpr (requires { info.param.line; })
        return row_name(info.index, info.param.line);
    else
        return row_name(info.index, info.param.text);
}

struct GoodDuration {
    const char *text;
    // A tick is 10 ms, so a second is 100 ticks, a minute 6000, an hour 360000 and a day 8640000.
    Tick ticks;
};

class DurationTest : public ::testing::TestWithParam<GoodDuration> {};

TEST_P(DurationTest, ReadsAsTicks) {
    EXPECT_EQ(loopsim::parse_duration(GetParam().text), GetParam().ticks) << GetParam().text;
}

// Compound durations add up their parts: "1h30m" is 360000 + 180000 = 540000, and "1m0.5s" is 6000
// + 50 = 6050. "0.01s" is the smallest step that is still a whole tick, and trailing zeros as in
// "1.500s" change nothing.
INSTANTIATE_TEST_SUITE_P(Units, DurationTest,
                         ::testing::Values(GoodDuration{"10s", 1000}, GoodDuration{"1.5s", 150},
                                           GoodDuration{"250ms", 25}, GoodDuration{"0.01s", 1},
                                           GoodDuration{"2m", 12000}, GoodDuration{"1h", 360000},
                                           GoodDuration{"1h30m", 540000},
                                           GoodDuration{"1m0.5s", 6050},
                                           GoodDuration{"2d", 17280000}, GoodDuration{"7ticks", 7},
                                           GoodDuration{"1tick", 1}, GoodDuration{"0s", 0},
                                           GoodDuration{"1.500s", 150}),
                         name_of<GoodDuration>);

// Shared by the duration and the word-splitting tests.
struct BadText {
    const char *text;
    const char *reason; // part of the message
};

class BadDurationTest : public ::testing::TestWithParam<BadText> {};

TEST_P(BadDurationTest, IsRefusedWithItsReason) {
    // Caught by hand rather than with EXPECT_THROW because the message is checked too. Matching a
    // substring leaves the rest of the wording free to change.
    try {
        loopsim::parse_duration(GetParam().text);
        FAIL() << GetParam().text << " was accepted";
    } catch (const UsageError &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos)
            << GetParam().text << ": " << e.what();
    }
}

// Fractions are refused, not rounded: "15ms" would be 1.5 ticks and "0.001s" a tenth of one. The
// twenty-digit hour count does not fit in 64 bits, so it must end as "too long" and not wrap round
// to a small value.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, BadDurationTest,
    ::testing::Values(BadText{"", "a duration is needed"}, BadText{"10", "needs a unit"},
                      BadText{"5sec", "unknown unit 'sec'"},
                      BadText{"s", "must start with a number"}, BadText{"-1s", "negative"},
                      BadText{"15ms", "not a whole number of ticks"},
                      BadText{"0.001s", "not a whole number of ticks"},
                      BadText{"1.5ticks", "ticks are counted whole"},
                      BadText{"0.0001ms", "not a whole number of milliseconds"},
                      BadText{"3651d", "too long"}, BadText{"99999999999999999999h", "too long"},
                      BadText{"1s 2s", "must start with a number"}),
    name_of<BadText>);

// Units that are zero are left out: 25920000 ticks are exactly 3 days, so the 150 left over give
// "3d1.5s" with no hours or minutes between.
TEST(DurationText, AsAUserWritesIt) {
    EXPECT_EQ(loopsim::duration_text(500), "5s");
    EXPECT_EQ(loopsim::duration_text(150), "1.5s");
    EXPECT_EQ(loopsim::duration_text(29900), "4m59s");
    EXPECT_EQ(loopsim::duration_text(25920000 + 150), "3d1.5s");
    EXPECT_EQ(loopsim::duration_text(6000), "1m");
    EXPECT_EQ(loopsim::duration_text(540000), "1h30m");
    EXPECT_EQ(loopsim::seconds_text(30501), "305.01");
}

// The pairs 5999/6000 and 8639999/8640000 and over sit on the two changes of format, at one minute
// and at one day.
TEST(TimeText, SecondsUnderAMinuteThenClockTimeAndDays) {
    EXPECT_EQ(loopsim::time_text(0), "0.00s");
    EXPECT_EQ(loopsim::time_text(5999), "59.99s");
    EXPECT_EQ(loopsim::time_text(6000), "00:01:00.00");
    EXPECT_EQ(loopsim::time_text(30501), "00:05:05.01");
    EXPECT_EQ(loopsim::time_text(8640000 - 1), "23:59:59.99");
    // 1d 02:13:07.50
    EXPECT_EQ(loopsim::time_text(8640000 + 2 * 360000 + 13 * 6000 + 750), "1d 02:13:07.50");
}

std::vector<std::string> texts(std::string_view line) {
    std::vector<std::string> out;
    // A redirect becomes the marker "<>>", so a row can tell the operator from a quoted > that is
    // plain text in a word.
    for (const loopsim::Word &w : loopsim::split_words(line))
        out.push_back(w.redirect ? "<>>" : w.text);
    return out;
}

struct Split {
    const char *line;
    std::vector<std::string> words;
};

class WordsTest : public ::testing::TestWithParam<Split> {};

TEST_P(WordsTest, SplitAsAShellDoes) {
    EXPECT_EQ(texts(GetParam().line), GetParam().words);
}

// A # starts a comment only at the start of a word, so "a#b" stays whole. In "echo 1>/proc/x" the
// 1 is a word of its own, not a file descriptor number. Double quotes keep \n as two characters,
// while $'...' decodes it, along with \x41 and \101, which are both A. An empty pair of quotes
// still yields a word.
INSTANTIATE_TEST_SUITE_P(
    Quoting, WordsTest,
    ::testing::Values(Split{"  cable 2   3 ", {"cable", "2", "3"}}, Split{"", {}},
                      Split{"# all comment", {}}, Split{"run 5s # and a comment", {"run", "5s"}},
                      Split{"echo a#b", {"echo", "a#b"}},
                      Split{"echo '1  10' > /proc/x", {"echo", "1  10", "<>>", "/proc/x"}},
                      Split{"echo 1>/proc/x", {"echo", "1", "<>>", "/proc/x"}},
                      Split{R"(echo "a \"b\" \$c \n")", {"echo", R"(a "b" $c \n)"}},
                      Split{R"(echo $'a\nb\x41\101\'')", {"echo", "a\nbAA'"}},
                      Split{R"(echo it\'s)", {"echo", "it's"}}, Split{"echo ''", {"echo", ""}},
                      Split{"echo 'a'\"b\"c", {"echo", "abc"}},
                      Split{"echo '#not a comment'", {"echo", "#not a comment"}},
                      Split{"echo \"x > y\"", {"echo", "x > y"}}),
    name_of<Split>);

class BadWordsTest : public ::testing::TestWithParam<BadText> {};

TEST_P(BadWordsTest, IsRefusedWithItsReason) {
    try {
        loopsim::split_words(GetParam().text);
        FAIL() << GetParam().text << " was accepted";
    } catch (const UsageError &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos)
            << GetParam().text << ": " << e.what();
    }
}

// Columns count from 1 and name the opening quote, not the end of the line: "echo " takes five
// characters, so the quote is at column 6.
INSTANTIATE_TEST_SUITE_P(Mistakes, BadWordsTest,
                         ::testing::Values(BadText{"echo 'open", "a ' opened at column 6"},
                                           BadText{"echo \"open", "a \" opened at column 6"},
                                           BadText{"echo $'open", "a $' opened at column 6"},
                                           BadText{"echo x\\", "backslash at the end"},
                                           BadText{"echo $'\\xzz'", "\\x in $'...' needs"},
                                           BadText{"echo 1 >> /proc/x", "'>>' is not supported"},
                                           BadText{"cat a | b", "'|' has no meaning here"},
                                           BadText{"load; run 1s", "';' has no meaning here"},
                                           BadText{"cat < x", "'<' has no meaning here"}),
                         name_of<BadText>);

TEST(ShellQuote, ReadsBackAsTheSameText) {
    for (const std::string text :
         {"00100000", "1  1  1  1 1", "", "it's", "a\nb\tc", "x\\y'z", "\x01"}) {
        // The leading word makes the quoted text an argument, so the empty string has to come back
        // as a second, empty word instead of vanishing.
        const std::vector<loopsim::Word> w =
            loopsim::split_words("expect " + loopsim::shell_quote(text));
        // Fatal on purpose, since w[1] is read next.
        ASSERT_EQ(w.size(), 2u) << text;
        EXPECT_EQ(w[1].text, text);
    }
    // Text that needs no quoting comes back bare; the spaces in the next one force single quotes.
    EXPECT_EQ(loopsim::shell_quote("00100000"), "00100000");
    EXPECT_EQ(loopsim::shell_quote("1  0"), "'1  0'");
}

TEST(Mac, ParsesBothSeparatorsAndRefusesTheRest) {
    const loopsim::Mac want = {0x02, 0x4c, 0x44, 0x00, 0xab, 0xFF};
    EXPECT_EQ(loopsim::parse_mac("02:4c:44:00:ab:FF"), want);
    EXPECT_EQ(loopsim::parse_mac("02-4c-44-00-ab-ff"), want);
    // Three of these are 17 characters long, the length of a valid address, so a length check
    // alone would let them through: a non-hex digit, no separators, and a dot as the last
    // separator.
    for (const char *bad : {"02:4c:44:00:ab", "02:4c:44:00:ab:fff", "02:4c:44:00:ab:fg",
                            "024c4400abff00000", "02:4c:44:00:ab.ff"})
        EXPECT_FALSE(loopsim::parse_mac(bad).has_value()) << bad;
}

TEST(FrameInfo, ReadsTagsAndThePortBitOfAProbe) {
    const std::array<std::uint16_t, 2> tags = {200, 100};
    const sim::Bytes probe = sim::probe_frame(sim::kDefaultStationMac, 0x04, 0x88B5, tags);
    const loopsim::FrameInfo info = loopsim::decode_frame(probe);
    EXPECT_TRUE(info.probe);
    // Ports count from 1 and bits from 0, so 0x04, which is bit 2, means port 3.
    EXPECT_EQ(loopsim::port_of_bit(info.port_bit), 3);
    EXPECT_EQ(info.tags, (std::vector<std::uint16_t>{200, 100}));
    EXPECT_EQ(info.ethertype, 0x88B5);
    EXPECT_EQ(loopsim::frame_summary(info),
              "probe for port 3 from 02:4c:44:00:00:01, VLAN 200/100, EtherType 0x88b5, 103 bytes");

    // The markers cut short by the frame's end: not a probe, and nothing read past it.
    const sim::Bytes cut(probe.begin(), probe.begin() + 30);
    EXPECT_FALSE(loopsim::decode_frame(cut).probe);
    // An Ethernet header is 14 bytes, so 13 is the longest frame without one.
    EXPECT_FALSE(loopsim::decode_frame(std::vector<std::uint8_t>(13, 0xFF)).has_header);
    // Zero means no single port: here two bits are set, and below none.
    EXPECT_EQ(loopsim::port_of_bit(0x03), 0);
    EXPECT_EQ(loopsim::port_of_bit(0x00), 0);
}

// The pcapng blocks as a reader walks them: type, total length at both ends,
// 32-bit alignment, and the fields Wireshark reads.
std::uint32_t word(const std::vector<std::uint8_t> &b, std::size_t at) {
    std::uint32_t v;
    // Copied because the offset need not be aligned for a 32-bit read. The value comes out in the
    // host's byte order, and the caller must keep at + 4 within the block.
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

TEST(CaptureBlocks, LengthsAtBothEndsAndAligned) {
    // 95 is not a multiple of 4, so the packet blocks have to pad the frame to 96 bytes.
    const std::vector<std::uint8_t> frame(95, 0xAB);
    const std::vector<std::vector<std::uint8_t>> blocks = {
        loopsim::section_header_block(),
        loopsim::interface_block("port3", "LAN port 3 of the simulated gateway"),
        loopsim::packet_block(0, 150, loopsim::Direction::Outbound, loopsim::Reception::Broadcast,
                              frame, "probe cycle: 4 probes"),
        loopsim::packet_block(1, 0, loopsim::Direction::Inbound, loopsim::Reception::Unicast, frame,
                              "")};
    const std::uint32_t types[] = {0x0A0D0D0A, 1, 6, 6};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto &b = blocks[i];
        ASSERT_EQ(b.size() % 4, 0u) << i;
        EXPECT_EQ(word(b, 0), types[i]) << i;
        EXPECT_EQ(word(b, 4), b.size()) << i;
        EXPECT_EQ(word(b, b.size() - 4), b.size()) << i;
    }
    // The byte-order magic reads correctly only if the block was written in the order word()
    // reads, which the checks below rely on as well.
    EXPECT_EQ(word(blocks[0], 8), 0x1A2B3C4Du);
    const auto &epb = blocks[2];
    EXPECT_EQ(word(epb, 8), 0u);                    // interface
    // This is the low half of the 64-bit timestamp: 150 ticks of 10000 microseconds.
    EXPECT_EQ(word(epb, 16), 1'500'000u);           // 1.5 s in microseconds
    EXPECT_EQ(word(epb, 20), 95u);                  // captured
    EXPECT_EQ(word(epb, 24), 95u);                  // on the wire
    // Packet data starts at offset 28 and takes 96 bytes with its padding, so options begin at
    // 124. The code is in the low 16 bits and the length in the high 16.
    EXPECT_EQ(word(epb, 28 + 96), 2u | 4u << 16);   // option epb_flags, 4 bytes
    // Direction takes the two lowest bits and reception the next three, which gives 14 here.
    EXPECT_EQ(word(epb, 28 + 100), 2u | 3u << 2);   // outbound, broadcast
    // The flags option takes 8 bytes, 4 of header and 4 of value, so the next one starts at 96 +
    // 8. The length is that of the text without its padding.
    EXPECT_EQ(word(epb, 28 + 104), 1u | 21u << 16); // opt_comment, 21 bytes
    // Both packets carry the same frame, so a difference in size can come only from the options.
    EXPECT_LT(blocks[3].size(), epb.size()) << "no comment, no option";
}

} // namespace
