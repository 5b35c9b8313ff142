/* internal.hpp - helpers shared by the host kernel's parts: misuse reports,
 * BUGs and the failure-injection counter. */
#pragma once

#include "host_kernel/diagnostics.hpp"

#include <cstdint>

namespace host_kernel::detail {

/* Count a misuse and keep its line; aborts when set_abort_on_misuse is on. */
void report_misuse(Misuse kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* A fault the kernel would oops on: message on stderr, then abort(). */
[[noreturn]] void kernel_bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Fails the nth call from the moment it is armed, once, or every call. Callers
 * hold the lock of the part that owns it. */
class FailPoint {
  public:
    void arm_nth(unsigned n) { countdown_ = n; }
    void set_all(bool on) { all_ = on; }
    void clear() { countdown_ = 0, all_ = false; }
    /* One call: true if it is to fail. */
    bool hit() {
        if (all_)
            return true;
        if (countdown_ == 0)
            return false;
        return --countdown_ == 0;
    }

  private:
    std::uint64_t countdown_ = 0;
    bool all_ = false;
};

void reset_diagnostics();
void reset_printk_log();

} // namespace host_kernel::detail
