/* held_run.hpp - one race in one exact interleaving: `work` runs on a thread
 * of its own until `hold` stops it (host_kernel/hold.hpp), `meanwhile` runs
 * on the calling thread, then `work` goes on and is joined.
 *
 *   host_kernel::Hold before_delete(host_kernel::HoldAt::SpinLock, in_recovery_timer, 5);
 *   ASSERT_TRUE(ldtest::run_held(before_delete, [&] { gw().run(300 * HZ); },
 *                                [&] { close_lan_port(3); }));
 *
 * False when `work` ended without reaching the hold (then `meanwhile` did not
 * run); either way the thread is joined. */
#pragma once

#include "host_kernel/hold.hpp"

#include <functional>

namespace ldtest {

bool run_held(host_kernel::Hold &hold, const std::function<void()> &work,
              const std::function<void()> &meanwhile);

} // namespace ldtest
