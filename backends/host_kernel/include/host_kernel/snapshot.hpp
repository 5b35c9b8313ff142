/* snapshot.hpp - the host kernel's state at one moment, to come back to.
 *
 * reset() and a module's init cost more than a short test of the module
 * does (a fuzz input is a few frames); a Snapshot taken once right after the
 * module's init brings the kernel back to that moment in a fraction of it:
 * pending timers and the clock, the packet-buffer registry and its counters,
 * the proc entries, the log, the misuse counts and log, failure injection,
 * the context serials.
 * The hooks an embedding installed stay as they are, as with reset().
 *
 * The module's own storage is not part of it (the kernel cannot see it):
 * whoever restores brings that storage back first, then the kernel, since a
 * pending timer lives in the module's timer_list. A proc entry comes back at
 * its old address when the kernel still holds the entry object there (it
 * keeps removed ones until a reset), else in an object it holds for the same
 * path, else in a new one: restore() lists the entries that moved, so the
 * module's saved entry pointers can follow.
 *
 * take() needs no handler running, no buffer live and the virtual clock;
 * restore() needs no handler running. Both throw std::logic_error otherwise.
 *
 * marks() are counts that move with every change to the kernel's timers and
 * clock, proc registry, log and misuse counts: two equal marks say none of
 * those changed in between (the packet-buffer registry and the context
 * serials are not in them: restore() brings those back whatever ran). A
 * restore of the snapshot the proc registry was last brought back to, with no
 * change to the registry since, leaves it as it is.
 */
#pragma once

#include "platform.hpp"

#include "host_kernel/diagnostics.hpp"

#include <cstdint>

#include <memory>
#include <utility>
#include <vector>

namespace host_kernel {

class Snapshot {
  public:
    static Snapshot take();
    using Moved = std::vector<std::pair<const proc_dir_entry *, proc_dir_entry *>>;
    Moved restore() const;

    struct Marks {
        std::uint64_t timer_arms, timers_fired, timer_generation;
        std::uint64_t now; /* ticks */
        std::size_t timers_pending;
        std::uint64_t proc_changes, printk_changes;
        MisuseCounts misuse;
        bool operator==(const Marks &) const = default;
    };
    static Marks marks();
    /* The parts restore() brings back whatever ran, and only those: the
     * packet-buffer registry (every live buffer freed) and its counters,
     * and the context serials. With the marks as right after a restore of
     * this snapshot, the kernel is then as that restore left it. */
    void restore_counts() const;

    struct Parts;

  private:
    explicit Snapshot(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}
    std::shared_ptr<const Parts> parts_;
};

} // namespace host_kernel
