/* held_run.cpp - running a race with a hold point. */
#include "held_run.hpp"

#include <thread>

namespace ldtest {

bool run_held(host_kernel::Hold &hold, const std::function<void()> &work,
              const std::function<void()> &meanwhile) {
    std::thread worker(work);
    const bool held = hold.wait_held();
    if (held)
        meanwhile();
    hold.release();
    worker.join();
    return held;
}

} // namespace ldtest
