/* internal.hpp - small helpers the Linux gateway's files share. */
#pragma once

#include "linux_backend/rx_ring.hpp"
#include "platform.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace linux_backend::detail {

constexpr unsigned kRxBatch = 32;          /* frames per socket read */
constexpr std::size_t kRxSlot = 9216 + 64; /* a jumbo frame and a tag to put back */

/* A packet socket on interface `ifindex` that does not see its own sends,
 * with `ring` set up on it unless `plain`; -1 with `error` set on failure.
 * A ring the kernel refuses leaves `ring` inactive and says why in
 * `ring_error`: the socket is then read with recvmmsg. With
 * `no_candidates`, its filter passes only the frames a CandidateRing does
 * not (hook_candidate_filter). */
int open_port_socket(int ifindex, bool plain, bool no_candidates, RxRing &ring, std::string &error,
                     std::string &ring_error);

/* CLOCK_MONOTONIC in nanoseconds, for the cost counters. */
std::uint64_t now_ns();
/* "0x0800": v in hex with at least `digits` digits, for the log. */
std::string hex(u32 v, int digits);

} // namespace linux_backend::detail
