/* gateway_view.hpp - the fuzz gateway as the module, the kernel and the
 * hardware have it, to compare two runs field by field. */
#pragma once

#include "hardware_view.hpp"

#include "host_kernel/host_kernel.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace fgtest {

struct View {
    /* The module's state, its timers' storage left out: those are compared
     * as the kernel's view of the timers (a restore marks the pending ones
     * anew there). */
    std::vector<u8> state;
    std::vector<std::tuple<const timer_list *, u32, host_kernel::Tick, timer_fn_t, u32>> timers;
    host_kernel::Tick now;
    std::uint64_t fired;
    std::vector<std::string> paths, texts;
    std::vector<host_kernel::ProcEvent> events;
    std::uint64_t copy_calls;
    std::string log;
    /* Live buffers and double frees, misuse, driver counts, switch requests. */
    std::vector<std::uint64_t> counts;
    /* Counts of work done: buffers made, copied and freed, SoC register
     * reads (in all and per register). */
    std::vector<std::uint64_t> work;
    ldtest::Hardware hardware;
    rcv_hook_t hook;
    bool loaded;
};

/* The fuzz gateway now (fuzzgw::gateway(): a booted one). */
View view();

/* Every field of the two views but `work` is the same (a test failure per
 * field that differs). */
void expect_same(const View &a, const View &b);

/* The index of a standard-profile strap (fuzzcheck::profile_straps()). */
std::uint8_t standard_strap();

/* The places of `work`. */
enum Work : std::size_t { kAllocCalls, kSkbCopies, kSkbsMade, kSkbsFreed, kSocReads };

} // namespace fgtest
