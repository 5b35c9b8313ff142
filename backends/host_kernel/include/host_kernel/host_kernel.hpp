/* host_kernel.hpp - the kernel half of platform.hpp for a host process.
 *
 * The module's calls (packet buffers, timers, proc entries, printk, the lock,
 * barriers, simple_strtoul, copy_from_user) are implemented with C linkage in
 * this library; these headers are the host side: inspection, failure
 * injection, the clock, and reset to a fresh kernel. Everything is safe to
 * call from several threads; timer handlers and proc handlers run with no
 * host-kernel lock held.
 *
 * Also here, with the behaviour of the gateway's kernel:
 *  - spinlock_t: a test-and-set lock with acquire/release ordering, all-zero
 *    storage unlocked, counted per thread while held (context.hpp); taking a lock the same thread
 * holds is a BUG (abort), unlocking one not held by the thread is a counted misuse;
 *  - smp_mb: a sequentially consistent fence;
 *  - simple_strtoul: base 0 reads 0x.. as hex, 0.. as octal, else decimal;
 *    base 16 skips an optional 0x; no sign or blanks; the result is cut to
 *    32 bits, as unsigned long is on the gateway;
 *  - sscanf: the module's calls are renamed to host_kernel_sscanf, which
 *    scans by the kernel's rules (src/scan.cpp says where they differ from
 *    the C library's).
 */
#pragma once

#include "host_kernel/context.hpp"
#include "host_kernel/diagnostics.hpp"
#include "host_kernel/hold.hpp"
#include "host_kernel/printk.hpp"
#include "host_kernel/proc.hpp"
#include "host_kernel/skb.hpp"
#include "host_kernel/timers.hpp"

#include <cstdarg>

extern "C" int host_kernel_sscanf(const char *buf, const char *fmt, ...)
    __attribute__((format(scanf, 2, 3)));
extern "C" int host_kernel_vsscanf(const char *buf, const char *fmt, va_list args);

namespace host_kernel {

/* True while some thread holds the lock. */
bool spin_is_locked(const spinlock_t *lock);

} // namespace host_kernel
