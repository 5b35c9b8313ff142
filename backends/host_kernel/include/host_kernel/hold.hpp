/* hold.hpp - stopping a thread at a chosen point of the platform, so that a
 * test sets up a race in one exact interleaving instead of hoping for it.
 *
 *   host_kernel::Hold hold(host_kernel::HoldAt::SpinLock,
 *                          [](const host_kernel::Context &c) { return
 * c.is_timer("loop_cancel_timer"); }, 2);                   // the handler's second lock
 *   std::thread clock([&] { gw().run(300 * HZ); });
 *   ASSERT_TRUE(hold.wait_held());            // the handler stands before that lock
 *   gw().write("kelvra/operate_lanport", "2  0");
 *   hold.release();
 *   clock.join();
 *
 * A Hold catches the nth thread (counted from its creation) that reaches its
 * point in a context the predicate accepts, once; that thread waits until
 * release() or the Hold's end. A Watch is the same without stopping: it only
 * says that some thread got there. The points, each where the thread holds
 * nothing of the host kernel's:
 *   SpinLock     before a platform spinlock is taken
 *   SkbAlloc     at the start of __alloc_skb
 *   ProcRemove   at the start of remove_proc_entry
 *   SyncWait     a del_timer_sync starts waiting for a running handler
 *                (Watch only: the waiter holds the timer engine's lock)
 */
#pragma once

#include "host_kernel/context.hpp"

#include <chrono>
#include <functional>

namespace host_kernel {

enum class HoldAt { SpinLock, SkbAlloc, ProcRemove, SyncWait };

class Hold {
  public:
    using Match = std::function<bool(const Context &)>;
    Hold(HoldAt at, Match match, unsigned nth = 1, bool stop = true);
    ~Hold(); /* releases a held thread */
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

    /* True once the thread got there (and, for a Hold, is waiting). */
    bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool held() const;
    void release();

    struct State;

  private:
    State *state_;
};

/* A Hold that does not stop the thread. */
class Watch : public Hold {
  public:
    Watch(HoldAt at, Match match, unsigned nth = 1) : Hold(at, std::move(match), nth, false) {}
};

} // namespace host_kernel
