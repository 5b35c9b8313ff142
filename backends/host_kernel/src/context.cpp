/* context.cpp - the calling thread's kernel context and its spinlock count,
 * and the entries into timer and receive-hook context. */
#include "context_internal.hpp"
#include "internal.hpp"
#include "snapshot_parts.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace host_kernel {
namespace {

// Keeps, for each thread, the kernel context it runs in and the number of spinlocks it holds, and
// works out from the two whether the thread may sleep. No stack of contexts is kept: whoever
// enters one saves the current context first and hands it back to leave_context, as
// ReceiveHookScope does. Both steps change the thread's context first and then tell the observer.
// The context and lock count are thread-local and need no lock, while the serial counter and the
// observer are shared by all threads.
thread_local Context t_context;
thread_local unsigned t_locks_held = 0;

std::atomic<std::uint64_t> g_serial{0};

struct Observer {
    std::mutex mutex; /* guards replacing it, not calls */
    std::shared_ptr<const std::function<void(ContextChange, const Context &)>> fn;
    std::atomic<bool> receive_hooks{true}; /* false: the observer skips receive-hook context */
};

Observer &observer() {
    static Observer o;
    return o;
}

// Copies the shared pointer under the mutex and calls through the copy after unlocking. So the
// observer may itself call set_context_observer, and a function replaced meanwhile stays alive
// until its running calls return.
void notify(ContextChange change, const Context &c) {
    std::shared_ptr<const std::function<void(ContextChange, const Context &)>> fn;
    {
        Observer &o = observer();
        if (c.kind == ContextKind::ReceiveHook && !o.receive_hooks.load(std::memory_order_relaxed))
            return;
        std::lock_guard lock(o.mutex);
        fn = o.fn;
    }
    if (fn && *fn)
        (*fn)(change, c);
}

} // namespace

bool Context::is_timer(const char *name) const {
    return kind == ContextKind::Timer && timer_name != nullptr && name != nullptr &&
           std::strcmp(timer_name, name) == 0;
}

Context current_context() {
    return t_context;
}

unsigned spinlocks_held() {
    return t_locks_held;
}

bool in_atomic() {
    return t_context.atomic() || t_locks_held > 0;
}

std::string context_text(const Context &c) {
    switch (c.kind) {
    case ContextKind::Process:
        return "process";
    case ContextKind::Timer:
        return std::string("timer ") + (c.timer_name != nullptr ? c.timer_name : "(unnamed)");
    case ContextKind::ReceiveHook:
        return "receive hook";
    }
    return "?";
}

// outer_ is copied before enter_context overwrites the thread's context, so nested scopes unwind
// correctly if destroyed in reverse order, on the thread that made them.
ReceiveHookScope::ReceiveHookScope() : outer_(t_context) {
    context_ = detail::enter_context(Context{ContextKind::ReceiveHook, nullptr, nullptr, 0});
}

ReceiveHookScope::~ReceiveHookScope() {
    detail::leave_context(outer_);
}

void set_context_observer(std::function<void(ContextChange, const Context &)> fn,
                          bool receive_hooks) {
    Observer &o = observer();
    std::lock_guard lock(o.mutex);
    // Removing the observer also puts the flag back to true. fn is tested here before the move
    // below empties it.
    o.receive_hooks.store(receive_hooks || !fn, std::memory_order_relaxed);
    o.fn = fn ? std::make_shared<const std::function<void(ContextChange, const Context &)>>(
                    std::move(fn))
              : nullptr;
}

namespace detail {

Context enter_context(Context c) {
    // fetch_add returns the old value, so the first context after a reset gets serial 1.
    c.serial = g_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    t_context = c;
    notify(ContextChange::Enter, c);
    return c;
}

void leave_context(const Context &outer) {
    // Copied before it is overwritten, because the observer is given the finished context while
    // current_context() already returns the outer one.
    const Context done = t_context;
    t_context = outer;
    notify(ContextChange::Exit, done);
}

void lock_taken() {
    ++t_locks_held;
}

void lock_released() {
    // The count is unsigned: going below 0 would wrap and leave in_atomic() true on this thread.
    if (t_locks_held > 0)
        --t_locks_held;
}

void reset_contexts() {
    g_serial.store(0, std::memory_order_relaxed);
}

void might_sleep(const char *what) {
    if (!in_atomic())
        return;
    report_misuse(Misuse::Sleep, "%s may sleep, called in %s with %u spinlock(s) held", what,
                  context_text(t_context).c_str(), t_locks_held);
}

} // namespace detail
} // namespace host_kernel

/* ---- snapshot (snapshot.cpp) -------------------------------------------------- */
namespace host_kernel::detail {

ContextPart save_contexts() {
    return ContextPart{g_serial.load(std::memory_order_relaxed)};
}

void restore_contexts(const ContextPart &part) {
    g_serial.store(part.serial, std::memory_order_relaxed);
}

} // namespace host_kernel::detail
