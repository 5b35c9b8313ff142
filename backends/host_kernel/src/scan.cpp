/* scan.cpp - sscanf as the gateway's kernel scans, for the module on the host.
 *
 * The C library's sscanf reads some texts differently from the kernel's, and
 * the module parses control-file writes with it, so the host build sends the
 * module's calls here (module/CMakeLists.txt renames them). The kernel's
 * rules, where they differ from the C library's:
 *  - %d and %i take a leading '-' but no '+'; %u, %x and %o take no sign;
 *  - white space is the kernel's: blank, \t \n \v \f \r and 0xA0;
 *  - a number too large for its type is not clamped: the digits are summed
 *    modulo 2^64, and the low bits stored;
 *  - with base 16 a "0x" prefix is skipped even when no digit follows it
 *    ("0xg" reads as 0, the scan goes on at "g"); with %i, "0x" followed by
 *    a hex digit is base 16, a leading 0 otherwise base 8;
 *  - a field width counts the sign and the prefix; a width the prefix
 *    fills converts to 0;
 *  - the scan stops at the end of the input before any conversion but %n,
 *    and a failed conversion ends it too; the result is the number of
 *    conversions stored (never -1, as the C library returns at end of input);
 *  - %s skips leading white space and may store an empty text when the
 *    input held only white space at that point; %c stores width characters
 *    (default 1), fewer at the end of the input, with no terminator;
 *  - %[ is not supported (the scan stops).
 * Qualifiers: hh, h, l, ll (also L), z. */
#include "platform.hpp"

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace {

bool kernel_isspace(char c) {
    switch (static_cast<unsigned char>(c)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0xA0:
        return true;
    default:
        return false;
    }
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_xdigit(char c) {
    const char lc = static_cast<char>(c | 0x20);
    return is_digit(c) || (lc >= 'a' && lc <= 'f');
}
char lower(char c) {
    return static_cast<char>(c | 0x20);
}
const char *skip_spaces(const char *s) {
    while (kernel_isspace(*s))
        s++;
    return s;
}

/* Unsigned number of at most max_chars characters (prefix included) in
 * `base` (0: from the prefix). Digits beyond 2^64 wrap. *end: first unread. */
std::uint64_t scan_unsigned(const char *start, std::size_t max_chars, const char **end,
                            unsigned base) {
    const char *s = start;
    if (base == 0) {
        if (s[0] == '0')
            base = (lower(s[1]) == 'x' && is_xdigit(s[2])) ? 16 : 8;
        else
            base = 10;
    }
    if (base == 16 && s[0] == '0' && lower(s[1]) == 'x')
        s += 2;
    const std::size_t prefix = static_cast<std::size_t>(s - start);
    if (prefix >= max_chars) {
        *end = start + max_chars; /* the field holds the prefix and no digit */
        return 0;
    }
    std::size_t left = max_chars - prefix;
    std::uint64_t value = 0;
    for (; left > 0; left--, s++) {
        unsigned digit;
        if (is_digit(*s))
            digit = static_cast<unsigned>(*s - '0');
        else if (lower(*s) >= 'a' && lower(*s) <= 'f')
            digit = static_cast<unsigned>(lower(*s) - 'a' + 10);
        else
            break;
        if (digit >= base)
            break;
        value = value * base + digit;
    }
    *end = s;
    return value;
}

std::uint64_t scan_signed(const char *s, std::size_t max_chars, const char **end, unsigned base) {
    if (*s == '-' && max_chars > 0)
        return 0 - scan_unsigned(s + 1, max_chars - 1, end, base);
    return scan_unsigned(s, max_chars, end, base);
}

/* "%255s": the width, or -1 when none; *fmt moves past it. The kernel keeps
 * the width in 16 signed bits: the digits' value is cut to them, and a width
 * that ends up zero or negative stops the scan (returned as 0). */
int field_width(const char **fmt) {
    if (!is_digit(**fmt))
        return -1;
    unsigned digits = 0;
    while (is_digit(**fmt))
        digits = digits * 10 + static_cast<unsigned>(*(*fmt)++ - '0');
    const auto width = static_cast<std::int16_t>(static_cast<std::uint16_t>(digits));
    return width > 0 ? width : 0;
}

void store_integer(va_list *ap, char qualifier, bool is_signed, std::uint64_t v) {
    switch (qualifier) {
    case 'H':
        if (is_signed)
            *va_arg(*ap, signed char *) = static_cast<signed char>(v);
        else
            *va_arg(*ap, unsigned char *) = static_cast<unsigned char>(v);
        break;
    case 'h':
        if (is_signed)
            *va_arg(*ap, short *) = static_cast<short>(v);
        else
            *va_arg(*ap, unsigned short *) = static_cast<unsigned short>(v);
        break;
    case 'l':
        if (is_signed)
            *va_arg(*ap, long *) = static_cast<long>(v);
        else
            *va_arg(*ap, unsigned long *) = static_cast<unsigned long>(v);
        break;
    case 'L':
        if (is_signed)
            *va_arg(*ap, long long *) = static_cast<long long>(v);
        else
            *va_arg(*ap, unsigned long long *) = v;
        break;
    case 'z':
        *va_arg(*ap, std::size_t *) = static_cast<std::size_t>(v);
        break;
    default:
        if (is_signed)
            *va_arg(*ap, int *) = static_cast<int>(static_cast<unsigned>(v));
        else
            *va_arg(*ap, unsigned *) = static_cast<unsigned>(v);
        break;
    }
}

int scan(const char *buf, const char *fmt, va_list *ap) {
    const char *str = buf;
    int stored = 0;

    while (*fmt) {
        /* White space in the format matches any amount, none included. */
        if (kernel_isspace(*fmt)) {
            fmt = skip_spaces(fmt + 1);
            str = skip_spaces(str);
        }
        /* Anything else but a conversion must match exactly. */
        if (*fmt != '%' && *fmt) {
            if (*fmt++ != *str++)
                break;
            continue;
        }
        if (!*fmt)
            break;
        ++fmt;

        /* %*...: skip one white-space-delimited word of the input. */
        if (*fmt == '*') {
            if (!*str)
                break;
            while (!kernel_isspace(*fmt) && *fmt != '%' && *fmt) {
                if (*fmt == '[')
                    return stored;
                fmt++;
            }
            while (!kernel_isspace(*str) && *str)
                str++;
            continue;
        }

        const int width = field_width(&fmt);
        if (width == 0)
            break;

        char qualifier = 0;
        if (*fmt == 'h' || lower(*fmt) == 'l' || *fmt == 'z') {
            qualifier = *fmt++;
            if (qualifier == *fmt && (qualifier == 'h' || qualifier == 'l')) {
                qualifier = qualifier == 'h' ? 'H' : 'L';
                fmt++;
            }
        }
        if (!*fmt)
            break;

        if (*fmt == 'n') {
            *va_arg(*ap, int *) = static_cast<int>(str - buf);
            ++fmt;
            continue;
        }
        if (!*str)
            break;

        unsigned base = 10;
        bool is_signed = false;
        switch (*fmt++) {
        case 'c': {
            char *out = va_arg(*ap, char *);
            int left = width == -1 ? 1 : width;
            do {
                *out++ = *str++;
            } while (--left > 0 && *str);
            stored++;
            continue;
        }
        case 's': {
            char *out = va_arg(*ap, char *);
            int left = width == -1 ? SHRT_MAX : width;
            str = skip_spaces(str);
            while (*str && !kernel_isspace(*str) && left--)
                *out++ = *str++;
            *out = '\0';
            stored++;
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            is_signed = true;
            break;
        case 'd':
            is_signed = true;
            break;
        case 'u':
            break;
        case '%':
            if (*str++ != '%')
                return stored;
            continue;
        default: /* %[ and anything unknown */
            return stored;
        }

        str = skip_spaces(str);
        char first = *str;
        if (is_signed && first == '-') {
            if (width == 1)
                break;
            first = str[1];
        }
        if (!first || (base == 16 && !is_xdigit(first)) || (base == 10 && !is_digit(first)) ||
            (base == 8 && (!is_digit(first) || first > '7')) || (base == 0 && !is_digit(first)))
            break;

        const std::size_t max_chars = width >= 0 ? static_cast<std::size_t>(width) : INT_MAX;
        const char *next = nullptr;
        const std::uint64_t value = is_signed ? scan_signed(str, max_chars, &next, base)
                                              : scan_unsigned(str, max_chars, &next, base);
        store_integer(ap, qualifier, is_signed, value);
        stored++;
        str = next;
    }
    return stored;
}

} // namespace

extern "C" int host_kernel_vsscanf(const char *buf, const char *fmt, va_list caller_args) {
    va_list args;
    va_copy(args, caller_args);
    const int stored = scan(buf, fmt, &args);
    va_end(args);
    return stored;
}

extern "C" int host_kernel_sscanf(const char *buf, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = host_kernel_vsscanf(buf, fmt, args);
    va_end(args);
    return n;
}
