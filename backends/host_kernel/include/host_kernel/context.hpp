/* context.hpp - which kernel context the calling thread is in, as a kernel
 * knows it: process context (module load and unload, control-file access,
 * a host-side call), a timer handler (with the timer's name, the one the
 * module gave init_timer_key) or the receive hook the driver calls for a
 * frame; and how many of the platform's spinlocks the thread holds.
 *
 * The timer engine enters timer context around every handler it runs; an
 * embedding's driver enters receive-hook context around its call of the
 * hook (ReceiveHookScope). Every entry gets a serial number, counted from 1
 * since the last reset, so two handlers of the same tick, or two runs of
 * the same timer, are told apart: what a backend records with the context
 * (a sent frame, a switch request) says which run of which handler made it.
 *
 * An observer hears each entry and each exit on the running thread, with
 * the context itself: at entry before the handler or hook runs, at exit
 * after it returned (and, for a timer, before the event source hears of
 * it). It must not call back into the timer engine's runner (advance, step).
 */
#pragma once

#include "platform.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace host_kernel {

enum class ContextKind { Process, Timer, ReceiveHook };

struct Context {
    ContextKind kind = ContextKind::Process;
    const char *timer_name = nullptr;         /* Timer: the name given to init_timer_key, or null */
    const struct timer_list *timer = nullptr; /* Timer: the timer whose handler runs */
    std::uint64_t serial = 0;                 /* 0 in process context */

    bool atomic() const { return kind != ContextKind::Process; }
    bool is_timer(const char *name) const;
};

/* The context of the calling thread. */
Context current_context();
/* Spinlocks of the platform the calling thread holds right now. */
unsigned spinlocks_held();
/* True in a timer handler or the receive hook, or with a spinlock held: a
 * place where the kernel must not sleep. */
bool in_atomic();

/* "process", "timer loop_detect_timer" ("timer (unnamed)"), "receive hook". */
std::string context_text(const Context &c);

/* While it lives, the calling thread runs the receive hook. */
class ReceiveHookScope {
  public:
    ReceiveHookScope();
    ~ReceiveHookScope();
    ReceiveHookScope(const ReceiveHookScope &) = delete;
    ReceiveHookScope &operator=(const ReceiveHookScope &) = delete;
    const Context &context() const { return context_; }

  private:
    Context context_;
    Context outer_;
};

enum class ContextChange { Enter, Exit };
/* Null removes it. With receive_hooks false it hears only timer handlers:
 * the receive hook, entered for every frame, then costs no call. */
void set_context_observer(std::function<void(ContextChange, const Context &)> observer,
                          bool receive_hooks = true);

} // namespace host_kernel
