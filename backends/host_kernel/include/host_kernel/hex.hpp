/* hex.hpp - one hex digit's value, for the host side's text parsers
 * (MAC addresses, golden frames, capture and script words). */
#pragma once

namespace host_kernel {

/* 0..15, or -1 for anything but a hex digit. */
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace host_kernel
