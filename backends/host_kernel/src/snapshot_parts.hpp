/* snapshot_parts.hpp - what each part of the host kernel keeps of a snapshot
 * (snapshot.hpp), and the save and restore of each part: the part's own file
 * implements them, as only it sees its state. */
#pragma once

#include "host_kernel/diagnostics.hpp"
#include "host_kernel/proc.hpp"
#include "host_kernel/skb.hpp"
#include "host_kernel/timers.hpp"
#include "internal.hpp"

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace host_kernel::detail {

struct TimerPart {
    struct Pending {
        std::int64_t fires_at;
        std::int64_t expires_at;
        std::uint64_t seq;
        timer_list *timer;
    };
    std::vector<Pending> pending; /* in firing order */
    std::uint64_t next_seq = 0;
    std::uint64_t fired = 0;
    Tick now = 0;
};
/* Throw std::logic_error when the state cannot be kept or brought back: a
 * handler is running or a clock source other than the virtual one is in use. */
TimerPart save_timers();
/* The pending timers come back as pending; every other timer that still
 * reads as pending in its storage is not any more (as after reset_timers).
 * The timer storage (the module's) must be back to its state at save time. */
void restore_timers(const TimerPart &part);

/* What moves with every change to the timers: an arming takes the next
 * sequence number, a delete shortens the queue, a firing counts, the clock
 * and a reset or restore (the generation) show. */
struct TimerMark {
    std::uint64_t next_seq;
    std::uint64_t fired;
    std::uint64_t gen;
    Tick now;
    std::size_t pending;
    bool operator==(const TimerMark &) const = default;
};
TimerMark timer_mark();

struct SkbPart {
    SkbCounters counters;
    FailPoint alloc_fail, copy_fail, vlan_fail;
    std::uint64_t next_serial = 0;
};
SkbPart save_skbs(); /* throws std::logic_error while a buffer is live */
/* Every live buffer is freed (as reset_skbs does) and the quarantine emptied. */
void restore_skbs(const SkbPart &part);

struct ProcPart {
    struct Entry {
        const proc_dir_entry *address;
        std::string path;
        u32 mode;
        read_proc_t *read;
        write_proc_t *write;
        void *data;
    };
    std::vector<Entry> entries;
    std::set<std::string, std::less<>> fail_create;
    std::vector<ProcEvent> events;
    FailPoint copy_fail;
    std::uint64_t copy_calls = 0;
    /* The events' paths as the registry names them, filled when saved (and
     * again by a restore after the registry forgot its set of paths), valid
     * while the registry's set of paths lasts (epoch 0: never). */
    mutable std::vector<const std::string *> event_paths;
    mutable std::uint64_t event_paths_epoch = 0;
    /* Told apart from every other part saved in the process (0: none). */
    std::uint64_t serial = 0;
};
ProcPart save_proc();
/* The entries come back with their saved contents, each at its saved address
 * when the registry still holds an entry object there, else in one it holds
 * for the same path, else in a new one: the pairs returned are (saved
 * address, new address) of those moved. */
std::vector<std::pair<const proc_dir_entry *, proc_dir_entry *>> restore_proc(const ProcPart &part);

/* Counts every change to the proc registry (proc.cpp). */
std::uint64_t proc_changes();
/* Counts every change to the log: a printk, a clear, a new retention. */
std::uint64_t printk_changes();

struct PrintkPart {
    std::string text;
    std::size_t line_start = 0;
};
PrintkPart save_printk();
void restore_printk(const PrintkPart &part);

struct DiagnosticsPart {
    MisuseCounts counts;
    std::vector<std::string> log;
};
DiagnosticsPart save_diagnostics();
void restore_diagnostics(const DiagnosticsPart &part);

struct ContextPart {
    std::uint64_t serial = 0; /* the last context serial handed out */
};
ContextPart save_contexts();
void restore_contexts(const ContextPart &part);

} // namespace host_kernel::detail
