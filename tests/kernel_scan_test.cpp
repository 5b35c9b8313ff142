// The module's sscanf on the host scans as the gateway's kernel does, not as
// the C library: one row per rule, with the C library's answer beside it
// where the two differ (the texts a control-file write can carry).
#include "host_kernel/host_kernel.hpp"

#include "named_row.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

namespace {

using ldtest::PrintTo;

// What one scan gave: the count and up to two values (a number and a number
// or a text).
struct Scan {
    int count = 0;
    long long a = 0;
    long long b = 0;
    std::string text;
    bool operator==(const Scan &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Scan &s) {
    return os << "{count " << s.count << ", " << s.a << ", " << s.b << ", \"" << s.text << "\"}";
}

// The formats the module scans with, and a few that show a rule.
enum class Format { TwoInts, IntText, Hex, Unsigned, WidthTwoThenInt, WidthOne, HexWidth2, Octal0 };

template <typename Scanner> Scan scan(Scanner sscanf_like, Format f, const char *input) {
    Scan s;
    int i1 = 0, i2 = 0;
    unsigned u = 0;
    char text[256] = "";
    switch (f) {
    case Format::TwoInts:
        s.count = sscanf_like(input, "%d  %d", &i1, &i2);
        s.a = i1, s.b = i2;
        break;
    case Format::IntText:
        s.count = sscanf_like(input, "%d  %255s", &i1, text);
        s.a = i1, s.text = text;
        break;
    case Format::Hex:
        s.count = sscanf_like(input, "%x", &u);
        s.a = u;
        break;
    case Format::Unsigned:
        s.count = sscanf_like(input, "%u", &u);
        s.a = u;
        break;
    case Format::WidthTwoThenInt:
        s.count = sscanf_like(input, "%2d%d", &i1, &i2);
        s.a = i1, s.b = i2;
        break;
    case Format::WidthOne:
        s.count = sscanf_like(input, "%1d", &i1);
        s.a = i1;
        break;
    case Format::HexWidth2:
        s.count = sscanf_like(input, "%2x", &u);
        s.a = u;
        break;
    case Format::Octal0:
        s.count = sscanf_like(input, "%i", &i1);
        s.a = i1;
        break;
    }
    return s;
}

Scan got(int count, long long a = 0, long long b = 0, std::string text = "") {
    return {count, a, b, std::move(text)};
}

struct ScanRow {
    const char *name;
    Format format;
    const char *input;
    Scan kernel;       // what the gateway's kernel gives
    bool libc_differs; // the C library gives something else
};

class KernelScanTest : public ::testing::TestWithParam<ScanRow> {};

TEST_P(KernelScanTest, ScansAsTheKernel) {
    const ScanRow &row = GetParam();
    const Scan kernel =
        scan([](auto... a) { return host_kernel_sscanf(a...); }, row.format, row.input);
    EXPECT_EQ(kernel, row.kernel);
    const Scan libc = scan([](auto... a) { return std::sscanf(a...); }, row.format, row.input);
    if (row.libc_differs)
        EXPECT_NE(libc, row.kernel) << "the C library reads this as the kernel does: " << libc;
    else
        EXPECT_EQ(libc, row.kernel) << "the C library reads this otherwise: " << libc;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, KernelScanTest,
    ::testing::Values(
        // %d: a '-' but no '+'
        ScanRow{"plus_second_number", Format::TwoInts, "1  +3", got(1, 1), true},
        ScanRow{"plus_first_number", Format::TwoInts, "+2  0", got(0), true},
        ScanRow{"minus_number", Format::TwoInts, "6  -1", got(2, 6, -1), false},
        ScanRow{"lone_minus", Format::TwoInts, "-  1", got(0), false},
        ScanRow{"plus_zero_with_text", Format::IntText, "+0  Yes", got(0), true},
        ScanRow{"minus_zero_with_text", Format::IntText, "-0  Yes", got(2, 0, 0, "Yes"), false},
        // end of input: 0 conversions, never the C library's -1
        ScanRow{"empty_input", Format::TwoInts, "", got(0), true},
        ScanRow{"only_blanks", Format::TwoInts, "   ", got(0), true},
        // white space: 0xA0 is one to the kernel
        ScanRow{"nbsp_between_numbers", Format::TwoInts, "2\xA0 0", got(2, 2, 0), true},
        ScanRow{"nbsp_before_text", Format::IntText, "4 \xA0x", got(2, 4, 0, "x"), true},
        ScanRow{"leading_blanks_and_tabs", Format::TwoInts, " \t7 8", got(2, 7, 8), false},
        ScanRow{"number_ends_at_a_letter", Format::TwoInts, "0x10  1", got(1, 0), false},
        // beyond 64 bits the digits wrap; the C library clamps
        ScanRow{"decimal_beyond_64_bits", Format::TwoInts, "99999999999999999999  1",
                got(2, 1661992959, 1), true},
        ScanRow{"text_of_255", Format::IntText, "3  untagged", got(2, 3, 0, "untagged"), false},
        // %x and %u: no sign at all
        ScanRow{"hex_minus_one", Format::Hex, "-1", got(0), true},
        ScanRow{"hex_plus", Format::Hex, "+1F", got(0), true},
        ScanRow{"hex_prefix", Format::Hex, "0x1F", got(1, 0x1F), false},
        ScanRow{"hex_prefix_no_digit", Format::Hex, "0xg", got(1, 0), false},
        ScanRow{"hex_beyond_64_bits", Format::Hex, "123456789ABCDEF01", got(1, 0xABCDEF01), true},
        ScanRow{"unsigned_minus", Format::Unsigned, "-3", got(0), true},
        ScanRow{"unsigned_plus", Format::Unsigned, "+3", got(0), true},
        // field widths count the sign and the prefix
        ScanRow{"width_two_with_sign", Format::WidthTwoThenInt, "-12", got(2, -1, 2), false},
        ScanRow{"width_one_only_sign", Format::WidthOne, "-5", got(0), false},
        ScanRow{"width_two_holds_only_prefix", Format::HexWidth2, "0x1F", got(1, 0), false},
        ScanRow{"base_from_prefix_octal", Format::Octal0, "010", got(1, 8), false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
