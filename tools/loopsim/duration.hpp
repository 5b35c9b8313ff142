/* duration.hpp - durations of simulated time as scripts write them.
 *
 * A duration is one or more number-unit pairs, written together: 10s, 1.5s,
 * 250ms, 2m, 1h, 1h30m, 2d, 500ticks. Units: ms, s, m, h, d and ticks (one
 * tick is 10 ms, HZ = 100). The total must be a whole number of ticks. */
#pragma once

#include "host_kernel/timers.hpp"

#include <string>
#include <string_view>

namespace loopsim {

using host_kernel::Tick;

constexpr Tick kTicksPerSecond = 100;
constexpr Tick kMaxDuration = 3650ull * 24 * 3600 * kTicksPerSecond; /* ten years */

/* Throws UsageError naming what is wrong with the text. */
Tick parse_duration(std::string_view text);

/* Ticks as seconds with two decimals: 150 -> "1.50". */
std::string seconds_text(Tick ticks);
/* An instant of simulated time: "12.34s" under a minute, then "00:05:10.00"
 * and "1d 02:13:07.50". */
std::string time_text(Tick ticks);
/* A duration the way a user writes it: 500 -> "5s", 150 -> "1.5s", 6000 -> "1m". */
std::string duration_text(Tick ticks);

} // namespace loopsim
