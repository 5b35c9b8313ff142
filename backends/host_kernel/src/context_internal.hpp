/* context_internal.hpp - how the timer engine and the lock tell the context
 * part what the calling thread is doing. */
#pragma once

#include "host_kernel/context.hpp"
#include "host_kernel/hold.hpp"

namespace host_kernel::detail {

/* Makes c (serial filled in) the thread's context and tells the observer;
 * returns it. */
Context enter_context(Context c);
/* Back to `outer` after the context entered last; tells the observer. */
void leave_context(const Context &outer);

void lock_taken();
void lock_released();

/* `what` may sleep: a Sleep misuse where the calling thread must not. */
void might_sleep(const char *what);

/* A hold point (hold.hpp): stops the calling thread if a Hold asks so. */
void hold_point(HoldAt at);

/* Serial numbers start again from 1. */
void reset_contexts();

} // namespace host_kernel::detail
