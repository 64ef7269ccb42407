/*
 * Implements SystemClock on POSIX. Wall time comes from CLOCK_REALTIME through localtime_r.
 * TickCount, Monotonic and WaitTicks all measure on CLOCK_MONOTONIC, so they share one timeline.
 */
#include "platform/clock.h"

#include <time.h>

#include <chrono>

namespace kvx {

LocalTime SystemClock::Now() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets. Milliseconds are truncated from
  // the nanoseconds.
  return LocalTime{local.tm_year + 1900,
                   local.tm_mon + 1,
                   local.tm_mday,
                   local.tm_hour,
                   local.tm_min,
                   local.tm_sec,
                   static_cast<int>(ts.tv_nsec / 1000000)};
}

std::uint32_t SystemClock::TickCount() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // Truncating to 32 bits wraps about every 49.7 days; ExtendedTicks widens the count again.
  return static_cast<std::uint32_t>(ms);
}

std::chrono::nanoseconds SystemClock::Monotonic() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void SystemClock::WaitTicks(CondVar& wake, Mutex& mutex,
                            std::uint32_t ms) const {
  // The condition variable measures on the steady clock, which is
  // CLOCK_MONOTONIC as TickCount is.
  wake.WaitFor(mutex, std::chrono::milliseconds(ms));
}

}  // namespace kvx
