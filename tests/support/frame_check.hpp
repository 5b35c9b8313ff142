/* frame_check.hpp - golden frames: hex text to bytes, hex dumps, and a frame
 * comparison whose failure shows both frames side by side.
 *
 *   const sim::Bytes probe = ldtest::hex_bytes(R"(
 *       ff ff ff ff ff ff  02 4c 44 00 00 01  ff fa   # broadcast, station MAC, EtherType
 *       73 6f 66 72 65 65  41 42 59 5a  02 00         # "sofree" "ABYZ" port 2
 *   )");
 *   EXPECT_FRAME_EQ(probe, gw().sent()[0].frame);
 *
 * hex_bytes takes pairs of hex digits; blanks, ':' and '-' separate, '#' starts
 * a comment to the end of the line (room for the dissection). concat() and
 * zeros(n) build a golden frame from parts. hex() and ntoh16() are also in
 * the global namespace for brevity.
 */
#pragma once

#include "host_kernel/skb.hpp"

#include "platform.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ldtest {

/* Throws std::invalid_argument on anything but hex pairs, separators and comments. */
std::vector<u8> hex_bytes(std::string_view text);
/* The parts one after the other: concat({header, payload, zeros(69)}). */
std::vector<u8> concat(std::initializer_list<std::span<const u8>> parts);
std::vector<u8> zeros(std::size_t n);

/* "ff ff 00 ..." on one line. */
std::string hex_line(std::span<const u8> bytes);
/* 16 bytes a row with offsets. */
std::string hex_dump(std::span<const u8> bytes);
/* The same dump: EXPECT_EQ(hex(expected), hex(actual)) fails with a line diff. */
inline std::string hex(std::span<const u8> bytes) {
    return hex_dump(bytes);
}

/* A network-order 16-bit field (skb_protocol) as a number. */
constexpr u16 ntoh16(u16 be) {
    return host_kernel::to_be16(be);
}

::testing::AssertionResult FramesEqual(const char *expected_expr, const char *actual_expr,
                                       std::span<const u8> expected, std::span<const u8> actual);

} // namespace ldtest

using ldtest::hex;
using ldtest::ntoh16;

#define EXPECT_FRAME_EQ(expected, actual)                                                          \
    EXPECT_PRED_FORMAT2(::ldtest::FramesEqual, expected, actual)
#define ASSERT_FRAME_EQ(expected, actual)                                                          \
    ASSERT_PRED_FORMAT2(::ldtest::FramesEqual, expected, actual)
