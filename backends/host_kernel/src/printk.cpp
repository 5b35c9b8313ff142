/* printk.cpp - the kernel log: formatted text, split into lines, with an
 * optional sink that sees every completed line. */
#include "internal.hpp"
#include "snapshot_parts.hpp"

#include "host_kernel/printk.hpp"

#include "platform.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace host_kernel {
namespace {

struct Log {
    std::mutex mutex;
    std::string text;
    std::size_t line_start = 0; /* start of the pending partial line in text */
    /* Start of the last complete line in text, npos when there is none. */
    std::size_t last_line = std::string::npos;
    std::function<void(std::string_view)> sink;
    std::size_t retention = std::string::npos; /* bytes of complete lines kept */
    std::uint64_t changes = 0;                 /* detail::printk_changes() */
};

/* Drops the oldest complete lines beyond the retention (called under the lock). */
void trim(Log &l) {
    if (l.line_start <= l.retention)
        return;
    std::size_t cut = l.line_start - l.retention;
    if (l.retention != 0) {
        const std::size_t nl = l.text.find('\n', cut - 1);
        cut = nl == std::string::npos || nl >= l.line_start ? l.line_start : nl + 1;
    }
    l.text.erase(0, cut);
    l.line_start -= cut;
    /* Whole lines are cut: the last complete one went with them or stays whole. */
    l.last_line = l.last_line == std::string::npos || l.last_line < cut ? std::string::npos
                                                                        : l.last_line - cut;
}

/* The start of the last complete line before the pending one, found in the
 * text (after it was replaced as a whole). */
std::size_t find_last_line(const Log &l) {
    if (l.line_start == 0)
        return std::string::npos;
    const std::size_t nl =
        l.line_start >= 2 ? l.text.rfind('\n', l.line_start - 2) : std::string::npos;
    return nl == std::string::npos ? 0 : nl + 1;
}

Log &klog() {
    static Log l;
    return l;
}

} // namespace

std::string printk_text() {
    Log &l = klog();
    std::lock_guard lock(l.mutex);
    return l.text;
}

std::vector<std::string> printk_lines() {
    Log &l = klog();
    std::lock_guard lock(l.mutex);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // A text that ends in a newline leaves pos at its size, so no empty last line is added: "a\nb"
    // gives "a" and "b", "a\n" just "a".
    while (pos < l.text.size()) {
        const std::size_t nl = l.text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(l.text.substr(pos));
            break;
        }
        lines.push_back(l.text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

bool printk_last_line_starts_with(std::string_view prefix) {
    Log &l = klog();
    std::lock_guard lock(l.mutex);
    const std::string_view text(l.text);
    std::string_view last;
    if (l.line_start < text.size())
        last = text.substr(l.line_start); /* the pending partial line */
    else if (l.last_line != std::string::npos)
        last = text.substr(l.last_line, l.line_start - 1 - l.last_line);
    else
        return false;
    return last.starts_with(prefix);
}

void clear_printk() {
    Log &l = klog();
    std::lock_guard lock(l.mutex);
    ++l.changes;
    l.text.clear();
    l.line_start = 0;
    l.last_line = std::string::npos;
}

void set_printk_sink(std::function<void(std::string_view)> sink) {
    Log &l = klog();
    std::lock_guard lock(l.mutex);
    l.sink = std::move(sink);
}

void set_printk_retention(std::size_t bytes) {
    Log &l = klog();
    std::lock_guard lock(l.mutex);
    ++l.changes;
    l.retention = bytes;
    trim(l);
}

namespace detail {
void reset_printk_log() {
    clear_printk();
}
} // namespace detail

} // namespace host_kernel

int printk(const char *fmt, ...) {
    /* Formatted once into the stack when it fits (a line of the module's is
     * a few dozen bytes, one that echoes a written text up to about 1 KB);
     * formatted again at its length when it does not. */
    char local[1280];
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(local, sizeof local, fmt, copy);
    va_end(copy);
    std::string longer;
    std::string_view msg;
    if (n > 0 && static_cast<std::size_t>(n) < sizeof local) {
        msg = {local, static_cast<std::size_t>(n)};
    } else if (n > 0) {
        longer.resize(static_cast<std::size_t>(n));
        std::vsnprintf(longer.data(), longer.size() + 1, fmt, ap);
        msg = longer;
    }
    va_end(ap);

    host_kernel::Log &l = host_kernel::klog();
    std::lock_guard lock(l.mutex);
    ++l.changes;
    /* The pending partial line holds no newline: the first is in msg. */
    std::size_t from = l.text.size();
    l.text += msg;
    for (;;) {
        const std::size_t nl = l.text.find('\n', from);
        if (nl == std::string::npos)
            break;
        if (l.sink)
            l.sink(std::string_view(l.text).substr(l.line_start, nl - l.line_start));
        l.last_line = l.line_start;
        l.line_start = nl + 1;
        from = l.line_start;
    }
    trim(l);
    return n < 0 ? 0 : n;
}

/* ---- snapshot (snapshot.cpp) -------------------------------------------------- */
namespace host_kernel::detail {

std::uint64_t printk_changes() {
    Log &l = klog();
    std::lock_guard lock(l.mutex);
    return l.changes;
}

PrintkPart save_printk() {
    Log &l = klog();
    std::lock_guard lock(l.mutex);
    return PrintkPart{l.text, l.line_start};
}

void restore_printk(const PrintkPart &part) {
    Log &l = klog();
    std::lock_guard lock(l.mutex);
    ++l.changes;
    l.text = part.text;
    l.line_start = part.line_start;
    l.last_line = find_last_line(l);
}

} // namespace host_kernel::detail
