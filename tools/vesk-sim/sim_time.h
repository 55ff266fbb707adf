// Time helpers shared by the simulator core and its models.
#pragma once

#include <chrono>

namespace vesksim {

using SimClock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux
using TimePoint = SimClock::time_point;
using Duration = SimClock::duration;

// Sleeps until an absolute monotonic deadline (clock_nanosleep, TIMER_ABSTIME).
void sleep_until(TimePoint deadline);

// Line time of n bytes at `rate` bit/s, 10 bits a byte (start, 8 data, stop).
Duration line_time(std::size_t n, unsigned rate);

}  // namespace vesksim
