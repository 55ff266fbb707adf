// Time helpers shared by the simulator core and its models.
#pragma once

#include <chrono>

namespace vesksim {

using SimClock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux
using TimePoint = SimClock::time_point;
using Duration = SimClock::duration;

inline constexpr Duration kShortestSleep = std::chrono::microseconds(20);
// The last stretch before a pacing deadline is waited awake (bounded by this).
inline constexpr Duration kWakeMargin = std::chrono::microseconds(60);

// Sleeps until an absolute monotonic deadline (clock_nanosleep, TIMER_ABSTIME).
void sleep_until(TimePoint deadline);

// Line time of n bytes at `rate` bit/s, 10 bits a byte (start, 8 data, stop).
Duration line_time(std::size_t n, unsigned rate);

}  // namespace vesksim
