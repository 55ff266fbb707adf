#include "sim_time.h"

#include <cerrno>
#include <ctime>

namespace vesksim {

void sleep_until(TimePoint deadline)
{
    // A deadline closer than a wake-up takes is met by going on at once: sleeping
    // for it would overshoot by more than it waits.
    if (deadline - SimClock::now() < kShortestSleep)
        return;
    // Sleep to just short of the deadline and wait out the rest awake: a timer
    // wake-up comes tens of microseconds late, which would count against the line.
    const TimePoint wake = deadline - kWakeMargin;
    if (wake > SimClock::now()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    while (SimClock::now() < deadline) {
    }
}

Duration line_time(std::size_t n, unsigned rate)
{
    if (rate == 0)
        return Duration::zero();
    const auto ns = static_cast<long double>(n) * 10.0L * 1e9L / static_cast<long double>(rate);
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(static_cast<long long>(ns)));
}

}  // namespace vesksim
