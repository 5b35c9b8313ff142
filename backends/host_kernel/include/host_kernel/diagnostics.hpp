/* diagnostics.hpp - what the host kernel noticed the module doing wrong.
 *
 * A real kernel would WARN, corrupt a list or hang on these; the host kernel
 * counts them, keeps one line per event and carries on with the safest
 * behaviour, so a test can assert that none happened. Faults that cannot be
 * carried on from (writing past a buffer's end, taking a held spinlock on the
 * same thread) are BUGs: a message on stderr and abort(), as a kernel oops.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host_kernel {

enum class Misuse {
    UninitTimer, /* a timer operation on storage init_timer_key never prepared */
    Timer,       /* add_timer on a pending timer, del_timer_sync from its own handler, ... */
    Lock,        /* unlock of a lock not held, or held by another thread */
    Proc,        /* a null entry handed to proc_set_*, removal of a missing entry, ... */
    Skb,         /* a packet-buffer call that the kernel would reject (null buffer, ...) */
    Sleep,       /* a call that may sleep or wait, where the kernel must not (see below) */
};
/* Sleep, as a kernel with atomic-sleep debugging reports it: in a timer
 * handler, in the receive hook or with a spinlock held, an allocation or copy
 * of a packet buffer without GFP_ATOMIC, copy_from_user, create_proc_entry,
 * remove_proc_entry, and del_timer_sync (which waits for a running handler;
 * from that handler itself it is a Timer misuse, a deadlock). */

struct MisuseCounts {
    std::uint64_t uninit_timer = 0;
    std::uint64_t timer = 0;
    std::uint64_t lock = 0;
    std::uint64_t proc = 0;
    std::uint64_t skb = 0;
    std::uint64_t sleep = 0;
    bool operator==(const MisuseCounts &) const = default;
};

MisuseCounts misuse_counts();
/* One line per event, oldest first: "uninit_timer: mod_timer on ...". */
std::vector<std::string> misuse_log();
/* Abort at the first misuse instead of counting it (for a debugger session). */
void set_abort_on_misuse(bool on);

/* Back to a fresh kernel: every part (buffers, timers, clock, proc entries,
 * log, failure injection, counters) as after boot. The hooks an embedding
 * installed (event source, clock source, printk sink) stay in place. Must not
 * be called while a timer handler runs. */
void reset();

} // namespace host_kernel
