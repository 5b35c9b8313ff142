/* diagnostics.cpp - misuse counters and log, BUG reports, and the reset of the
 * whole host kernel. */
#include "context_internal.hpp"
#include "internal.hpp"
#include "snapshot_parts.hpp"

#include "host_kernel/host_kernel.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace host_kernel {
namespace {

// Records misuse reports as a count per kind plus a text line, all behind one mutex, and ends the
// process for BUGs. A report is formatted before the lock is taken, then counted and logged under
// a single hold, so a snapshot never sees one without the other. misuse_counts() and misuse_log()
// lock separately, so a report from another thread can fall between two such calls. The abort
// switch is a setting, not a record: neither reset nor restore touches it.
struct Diagnostics {
    std::mutex mutex;
    MisuseCounts counts;
    std::vector<std::string> log;
    bool abort_on_misuse = false;
};

Diagnostics &diag() {
    static Diagnostics d;
    return d;
}

const char *misuse_name(Misuse kind) {
    switch (kind) {
    case Misuse::UninitTimer:
        return "uninit_timer";
    case Misuse::Timer:
        return "timer";
    case Misuse::Lock:
        return "lock";
    case Misuse::Proc:
        return "proc";
    case Misuse::Skb:
        return "skb";
    case Misuse::Sleep:
        return "sleep";
    }
    return "?";
}

// Formats in two passes: the first only measures, on a copy, because a va_list cannot be walked
// twice. "n=%d" with 12 measures 4, so the string gets 4 characters and the second pass a size of
// 5, for the terminating null. An empty result or a format error gives an empty string. The caller
// still owns ap and ends it.
std::string vformat(const char *fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

} // namespace

namespace detail {

void report_misuse(Misuse kind, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = std::string(misuse_name(kind)) + ": " + vformat(fmt, ap);
    va_end(ap);

    Diagnostics &d = diag();
    bool abort_now;
    {
        std::lock_guard lock(d.mutex);
        switch (kind) {
        case Misuse::UninitTimer:
            ++d.counts.uninit_timer;
            break;
        case Misuse::Timer:
            ++d.counts.timer;
            break;
        case Misuse::Lock:
            ++d.counts.lock;
            break;
        case Misuse::Proc:
            ++d.counts.proc;
            break;
        case Misuse::Skb:
            ++d.counts.skb;
            break;
        case Misuse::Sleep:
            ++d.counts.sleep;
            break;
        }
        // Copied rather than moved, as the line may still be printed below.
        d.log.push_back(line);
        // Read under the lock, acted on after it is released.
        abort_now = d.abort_on_misuse;
    }
    if (abort_now) {
        std::fprintf(stderr, "host kernel: %s\n", line.c_str());
        std::abort();
    }
}

// Takes no lock and records nothing, so it can be called whatever locks the thread holds.
void kernel_bug(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string line = vformat(fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "host kernel BUG: %s\n", line.c_str());
    // abort() need not flush open streams.
    std::fflush(stderr);
    std::abort();
}

void reset_diagnostics() {
    Diagnostics &d = diag();
    std::lock_guard lock(d.mutex);
    d.counts = {};
    d.log.clear();
}

} // namespace detail

MisuseCounts misuse_counts() {
    Diagnostics &d = diag();
    std::lock_guard lock(d.mutex);
    return d.counts;
}

std::vector<std::string> misuse_log() {
    Diagnostics &d = diag();
    std::lock_guard lock(d.mutex);
    return d.log;
}

void set_abort_on_misuse(bool on) {
    Diagnostics &d = diag();
    std::lock_guard lock(d.mutex);
    d.abort_on_misuse = on;
}

// Each part is reset in turn, not all at once, so other threads should be out of the host kernel.
// Diagnostics are cleared after the timers, skbs and proc entries, which also drops any misuse
// those steps report.
void reset() {
    reset_timers();
    reset_skbs();
    reset_proc();
    detail::reset_printk_log();
    detail::reset_diagnostics();
    detail::reset_contexts();
}

} // namespace host_kernel

/* ---- snapshot (snapshot.cpp) -------------------------------------------------- */
namespace host_kernel::detail {

DiagnosticsPart save_diagnostics() {
    Diagnostics &d = diag();
    std::lock_guard lock(d.mutex);
    return DiagnosticsPart{d.counts, d.log};
}

// Replaces the record instead of merging: with 2 lines saved and 3 added since, 2 remain.
void restore_diagnostics(const DiagnosticsPart &part) {
    Diagnostics &d = diag();
    std::lock_guard lock(d.mutex);
    d.counts = part.counts;
    d.log = part.log;
}

} // namespace host_kernel::detail
