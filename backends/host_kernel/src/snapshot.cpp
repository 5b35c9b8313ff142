/* snapshot.cpp - taking and restoring the whole host kernel, part by part. */
#include "host_kernel/snapshot.hpp"

#include "snapshot_parts.hpp"

namespace host_kernel {

struct Snapshot::Parts {
    detail::TimerPart timers;
    detail::SkbPart skbs;
    detail::ProcPart proc;
    detail::PrintkPart printk;
    detail::DiagnosticsPart diagnostics;
    detail::ContextPart contexts;
};

Snapshot Snapshot::take() {
    auto parts = std::make_shared<Parts>();
    parts->timers = detail::save_timers();
    parts->skbs = detail::save_skbs();
    parts->proc = detail::save_proc();
    parts->printk = detail::save_printk();
    parts->diagnostics = detail::save_diagnostics();
    parts->contexts = detail::save_contexts();
    return Snapshot(std::move(parts));
}

Snapshot::Moved Snapshot::restore() const {
    /* The order of reset(): timers first, so no handler can run on a buffer
     * or entry that is going away. */
    detail::restore_timers(parts_->timers);
    detail::restore_skbs(parts_->skbs);
    Moved moved = detail::restore_proc(parts_->proc);
    detail::restore_printk(parts_->printk);
    detail::restore_diagnostics(parts_->diagnostics);
    detail::restore_contexts(parts_->contexts);
    return moved;
}

void Snapshot::restore_counts() const {
    detail::restore_skbs(parts_->skbs);
    detail::restore_contexts(parts_->contexts);
}

Snapshot::Marks Snapshot::marks() {
    const detail::TimerMark t = detail::timer_mark();
    return {t.next_seq,
            t.fired,
            t.gen,
            t.now,
            t.pending,
            detail::proc_changes(),
            detail::printk_changes(),
            misuse_counts()};
}

} // namespace host_kernel
