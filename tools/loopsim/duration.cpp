/* duration.cpp - parsing and printing durations of simulated time. */
#include "duration.hpp"

#include <cstdio>

#include "words.hpp"

#include <array>
#include <cstdint>

namespace loopsim {
namespace {

// Converts between the durations written in scripts and the simulator's ticks, and formats ticks
// for output. parse_duration() adds up number-unit pairs in milliseconds and divides by the tick
// length only at the end, refusing whatever would not come out exact. The printing functions work
// on ticks alone: seconds_text() gives the fixed two-decimal form, which time_text() uses for
// instants under a minute and duration_text() trims for its shortest form. What duration_text()
// prints, parse_duration() reads back to the same tick count, up to the maximum duration.
constexpr std::uint64_t kMsPerTick = 1000 / kTicksPerSecond;

struct Unit {
    std::string_view name;
    std::uint64_t ms; /* 0: ticks */
};
constexpr std::array<Unit, 7> kUnits = {{
    {"ms", 1},
    {"s", 1000},
    {"m", 60'000},
    {"h", 3'600'000},
    {"d", 86'400'000},
    {"ticks", 0},
    {"tick", 0},
}};

std::string in_quotes(std::string_view text) {
    return "'" + std::string(text) + "'";
}

} // namespace

Tick parse_duration(std::string_view text) {
    if (text.empty())
        throw UsageError("a duration is needed (like 10s, 250ms, 5m, 1h or 300ticks)");
    /* Sums in milliseconds; ticks convert at once, so a mix stays exact. */
    std::uint64_t total_ms = 0;
    // Each pass reads one pair, so units may come in any order and may repeat: 1m30s is 60000 +
    // 30000 = 90000 ms, or 9000 ticks.
    std::size_t i = 0;
    const auto too_long = [&] {
        return UsageError("duration " + in_quotes(text) + " is too long: at most 3650 days");
    };
    while (i < text.size()) {
        const std::size_t start = i;
        std::uint64_t whole = 0;
        std::uint64_t frac = 0, frac_scale = 1;
        bool digits = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
            // Checked at each digit, so whole stays far below the 64-bit limit however many digits
            // follow.
            if (whole > kMaxDuration * kMsPerTick)
                throw too_long();
            digits = true;
            ++i;
        }
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                // Nine decimals are kept; further ones may only be zeros. This bounds frac below
                // 10^9, so its product with the largest unit, 86400000, still fits in 64 bits.
                if (frac_scale < 1'000'000'000) {
                    frac = frac * 10 + static_cast<std::uint64_t>(text[i] - '0');
                    frac_scale *= 10;
                } else if (text[i] != '0') {
                    throw UsageError("duration " + in_quotes(text) + " has too many decimals");
                }
                digits = true;
                ++i;
            }
        }
        // Digits on either side of the point will do: .5s and 5.s both pass, a lone point does
        // not.
        if (!digits) {
            if (start < text.size() && text[start] == '-')
                throw UsageError("duration " + in_quotes(text) +
                                 " is negative: time only runs forward");
            throw UsageError("duration " + in_quotes(text) +
                             " must start with a number (like 10s)");
        }
        const std::size_t unit_start = i;
        // Takes the whole run of letters, so "ms" is not read as "m". The next digit ends the
        // unit, which is what lets pairs follow each other directly.
        while (i < text.size() &&
               ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z')))
            ++i;
        const std::string_view unit_text = text.substr(unit_start, i - unit_start);
        if (unit_text.empty())
            throw UsageError("duration " + in_quotes(text) +
                             " needs a unit after the number: ms, s, m, h, d or ticks");
        const Unit *unit = nullptr;
        for (const Unit &u : kUnits)
            if (u.name == unit_text)
                unit = &u;
        if (unit == nullptr)
            throw UsageError("duration " + in_quotes(text) + " has an unknown unit " +
                             in_quotes(unit_text) + ": use ms, s, m, h, d or ticks");
        const std::uint64_t unit_ms = unit->ms != 0 ? unit->ms : kMsPerTick;
        // Only a nonzero fraction is refused: 1.0ticks passes, 1.5ticks does not.
        if (unit->ms == 0 && frac != 0)
            throw UsageError("duration " + in_quotes(text) + ": ticks are counted whole");
        // Dividing the limit avoids multiplying first: a number of days near the digit check's
        // bound would overflow 64 bits.
        if (whole > kMaxDuration * kMsPerTick / unit_ms)
            throw too_long();
        // For 1.5s, frac is 5 and frac_scale 10: 5 * 1000 / 10 adds 500 ms. For 0.0005s, 5000 is
        // not a multiple of 10000, so it is refused.
        const std::uint64_t frac_units = frac * unit_ms; /* in ms * frac_scale */
        if (frac_units % frac_scale != 0)
            throw UsageError("duration " + in_quotes(text) +
                             " is not a whole number of milliseconds");
        total_ms += whole * unit_ms + frac_units / frac_scale;
        if (total_ms > kMaxDuration * kMsPerTick)
            throw too_long();
    }
    // Only the sum must fit the tick: 15ms is refused, but 5ms5ms makes 10 ms, one tick.
    if (total_ms % kMsPerTick != 0)
        throw UsageError("duration " + in_quotes(text) +
                         " is not a whole number of ticks: a tick is " +
                         std::to_string(kMsPerTick) + " ms");
    return total_ms / kMsPerTick;
}

std::string seconds_text(Tick ticks) {
    // A tick is a hundredth of a second, so the remainder is the two decimals directly; below 10
    // it needs a leading zero, as in 105 -> "1.05".
    const Tick cents = ticks % kTicksPerSecond;
    return std::to_string(ticks / kTicksPerSecond) + (cents < 10 ? ".0" : ".") +
           std::to_string(cents);
}

std::string time_text(Tick ticks) {
    constexpr Tick kMinute = 60 * kTicksPerSecond, kHour = 60 * kMinute, kDay = 24 * kHour;
    if (ticks < kMinute)
        return seconds_text(ticks) + "s";
    char buf[48];
    const Tick in_day = ticks % kDay;
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu.%02llu",
                  static_cast<unsigned long long>(in_day / kHour),
                  static_cast<unsigned long long>(in_day % kHour / kMinute),
                  static_cast<unsigned long long>(in_day % kMinute / kTicksPerSecond),
                  static_cast<unsigned long long>(in_day % kTicksPerSecond));
    return ticks >= kDay ? std::to_string(ticks / kDay) + "d " + buf : std::string(buf);
}

std::string duration_text(Tick ticks) {
    if (ticks == 0)
        return "0s";
    constexpr Tick kMinute = 60 * kTicksPerSecond, kHour = 60 * kMinute, kDay = 24 * kHour;
    std::string out;
    // Largest unit first, each leaving its remainder to the next; units that do not occur are
    // skipped, so 360500 ticks give "1h5s".
    for (const auto &[unit, name] : {std::pair{kDay, "d"}, {kHour, "h"}, {kMinute, "m"}}) {
        if (ticks >= unit) {
            out += std::to_string(ticks / unit) + name;
            ticks %= unit;
        }
    }
    if (ticks == 0)
        return out;
    std::string s = seconds_text(ticks);
    // The point stops this loop, so zeros of the whole seconds survive: "30.00" becomes "30." and
    // then "30".
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return out + s + "s";
}

} // namespace loopsim
