/* frame_check.cpp - hex parsing, hex dumps and the frame comparison. */
#include "frame_check.hpp"
#include "host_kernel/hex.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace ldtest {
namespace {

// hex_dump and FramesEqual advance by this many bytes per row and row_cells pads to it, so the
// three must agree for no byte to be skipped or printed twice.
constexpr std::size_t kRow = 16;

constexpr int hex_value(char c) {
    return host_kernel::hex_digit(c);
}

/* One row of a dump: 16 byte cells, blank past the end. */
std::string row_cells(std::span<const u8> bytes, std::size_t at) {
    std::string out;
    // Two digits, a space and the terminator fill this exactly.
    char cell[4];
    for (std::size_t i = at; i < at + kRow; ++i) {
        // FramesEqual asks for rows up to the longer frame's end, so a row can lie wholly past
        // this one; the check then yields 48 blanks instead of reading out of bounds.
        if (i < bytes.size())
            std::snprintf(cell, sizeof cell, "%02x ", bytes[i]);
        else
            std::snprintf(cell, sizeof cell, "   ");
        out += cell;
    }
    return out;
}

} // namespace

std::vector<u8> hex_bytes(std::string_view text) {
    std::vector<u8> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '#') {
            // Stops on the newline without consuming it; the next pass skips it as a separator. A
            // comment that ends the text ends the outer loop too.
            while (i < text.size() && text[i] != '\n')
                ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == '-')
            continue;
        const int hi = hex_value(c);
        // A digit with nothing after it gets -1 and is refused below. Separators are only skipped
        // between bytes, so "4 5" is refused as well, while "45" is one byte.
        const int lo = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        if (hi < 0 || lo < 0)
            throw std::invalid_argument("not a hex byte at offset " + std::to_string(i) +
                                        " of the golden text");
        // For "4f", hi is 4 and lo is 15, giving 0x4f.
        out.push_back(static_cast<u8>(hi << 4 | lo));
        // Steps over the low digit; the loop's own increment steps over the high one.
        ++i;
    }
    return out;
}

std::vector<u8> concat(std::initializer_list<std::span<const u8>> parts) {
    std::vector<u8> out;
    // The parts are copied in order, so the result doesn't depend on their storage afterwards; an
    // empty part adds nothing.
    for (std::span<const u8> p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<u8> zeros(std::size_t n) {
    return std::vector<u8>(n, 0);
}

std::string hex_line(std::span<const u8> bytes) {
    std::string out;
    char cell[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The space goes before each byte except the first, so the line has no trailing blank.
        std::snprintf(cell, sizeof cell, i == 0 ? "%02x" : " %02x", bytes[i]);
        out += cell;
    }
    return out;
}

std::string hex_dump(std::span<const u8> bytes) {
    std::string out;
    char off[24];
    for (std::size_t at = 0; at < bytes.size(); at += kRow) {
        std::snprintf(off, sizeof off, "%04zx  ", at);
        out += off;
        out += row_cells(bytes, at);
        out += '\n';
    }
    return out;
}

::testing::AssertionResult FramesEqual(const char *expected_expr, const char *actual_expr,
                                       std::span<const u8> expected, std::span<const u8> actual) {
    // Walking to the longer length makes surplus bytes count as differences: 60 expected bytes
    // against the same 60 plus 4 more gives 4 differing, the first at offset 60.
    const std::size_t longest = std::max(expected.size(), actual.size());
    std::size_t differing = 0;
    std::size_t first = longest;
    for (std::size_t i = 0; i < longest; ++i) {
        const bool same = i < expected.size() && i < actual.size() && expected[i] == actual[i];
        if (!same) {
            ++differing;
            first = std::min(first, i);
        }
    }
    if (differing == 0)
        return ::testing::AssertionSuccess();

    auto result = ::testing::AssertionFailure();
    result << actual_expr << " differs from " << expected_expr << ": expected " << expected.size()
           << " bytes, got " << actual.size() << "; " << differing << " byte"
           << (differing == 1 ? "" : "s") << " differ, the first at offset " << first << "\n";
    result << "offset   expected" << std::string(3 * kRow - 8, ' ') << "| actual\n";
    char off[32];
    for (std::size_t at = 0; at < longest; at += kRow) {
        bool row_differs = false;
        std::string marks_expected, marks_actual;
        for (std::size_t i = at; i < at + kRow; ++i) {
            const bool in_e = i < expected.size(), in_a = i < actual.size();
            // A byte present in just one frame differs, but a position past both ends doesn't, so
            // the padding of the last row is never marked.
            const bool diff = (in_e || in_a) && !(in_e && in_a && expected[i] == actual[i]);
            row_differs |= diff;
            // Each mark is three characters wide, like a cell of row_cells, and a side without the
            // byte gets blanks instead of carets.
            marks_expected += diff && in_e ? "^^ " : "   ";
            marks_actual += diff && in_a ? "^^ " : "   ";
        }
        std::snprintf(off, sizeof off, "%04zx %c  ", at, row_differs ? '*' : ' ');
        result << off << row_cells(expected, at) << "| " << row_cells(actual, at) << "\n";
        if (row_differs)
            result << "         " << marks_expected << "| " << marks_actual << "\n";
    }
    return result;
}

} // namespace ldtest
