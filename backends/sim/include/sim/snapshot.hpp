/* snapshot.hpp - a loaded gateway as it was right after load(), to come
 * back to without running the module's init again.
 *
 * load() resets the host kernel, reconstructs the module's state and runs
 * loop_detect_init; a fuzz target does that before every input, and it costs
 * more than most inputs. LoadSnapshot::take(gw, module), right after
 * gw.load(), keeps what that load produced: the module's state instance, the
 * receive hook it installed, the host kernel's state (snapshot.hpp of
 * host_kernel) and init's result. restore(gw) brings the gateway back to that moment as
 * load() would: a loaded module unloaded first, counters, sent log, switch
 * request log and SoC read counts as right after that load, LAN timing
 * rebased, the hardware (PHY registers, switch map, LAN elements, pending
 * switch failures) kept.
 *
 * A snapshot belongs to one set-up: what the module read during init (port
 * map, layout and edition flags, port order, flash, station MAC, profile).
 * restore() onto a gateway whose set-up differs throws std::logic_error, as
 * does take() on a gateway that is not loaded or has run since its load.
 *
 * The simulator does not see inside the module's state instance (its layout
 * is private to the module); the caller names its storage, and how a proc
 * entry pointer in it follows an entry that the restore put at another
 * address (host_kernel's snapshot.hpp says when).
 *
 *   gw.load();
 *   const sim::LoadSnapshot fresh = sim::LoadSnapshot::take(gw, module);
 *   ... one test ...
 *   fresh.restore(gw);                // as after gw.load(), much cheaper
 */
#pragma once

#include "sim/gateway.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace sim {

/* The module's state instance as the caller sees it. */
struct ModuleState {
    void *storage = nullptr;
    std::size_t size = 0;
    /* Replace the instance's pointers to `from` with `to`. */
    std::function<void(const proc_dir_entry *from, proc_dir_entry *to)> entry_moved;
};

class LoadSnapshot {
  public:
    static LoadSnapshot take(Gateway &gw, ModuleState module);
    /* Same set-up as at take(): restore() would be accepted. */
    bool matches(const Gateway &gw) const;
    void restore(Gateway &gw) const;
    /* restore() onto a loaded gateway without running its module's exit,
     * for a caller that knows what that exit does from the state the module
     * is in and needs none of it: what the exit changes in the module's state
     * and the kernel, restore() puts back anyway; what it would have asked of
     * the hardware (ports it shut opened again) is not asked. Unless a
     * change since the last restore of this same snapshot shows in the proc
     * registry, its entries stay as they are (host_kernel's snapshot.hpp). */
    void restore_skipping_exit(Gateway &gw) const;
    /* restore() onto the gateway as this snapshot's last restore left it,
     * for a caller that knows nothing has changed since but counts: the
     * module's state, the kernel's marks (host_kernel's snapshot.hpp), the
     * hook, the clock, no frame sent or received, no switch request. Only
     * what counts and nothing else is put back: the packet-buffer registry
     * and the context serials, the driver's, LAN's and SoC's counts. */
    void restore_counts(Gateway &gw) const;

    struct State;

  private:
    void restore(Gateway &gw, bool run_exit) const;
    static void restore_soc_counts(Gateway &gw, const State &s);
    explicit LoadSnapshot(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

} // namespace sim
