/*
 * Decides, under one mutex, whether a warning for a key may be written. Each tracked key remembers
 * when its last warning was written and how many were held back since then. When the map is full,
 * entries whose interval has passed are dropped first; a new key that still finds no room is only
 * counted in untracked_, and that count goes out with the next warning written for any key.
 */
#include "server/warning_limiter.h"

#include <utility>

namespace kvx {

// Called only with mutex_ held, because that mutex guards ticks_.
std::uint64_t WarningLimiter::NowMs() { return ticks_(clock_.TickCount()); }

void WarningLimiter::DropExpired(std::uint64_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.written_at >= interval_ms_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

WarningLimiter::Decision WarningLimiter::Allow(const std::string& key) {
  MutexLock lock(mutex_);
  const std::uint64_t now = NowMs();
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    Entry& e = it->second;
    // With a 60000 ms interval: written at 1000, a call at 30000 counts held_back 1 and writes
    // nothing; a call at 61000 (60000 elapsed) writes, reports 1 and restarts the entry at 61000.
    if (now - e.written_at < interval_ms_) {
      ++e.held_back;
      return {};
    }
    // std::exchange hands over the untracked count and resets it to 0, so it is reported exactly
    // once.
    const Decision d{true, e.held_back, std::exchange(untracked_, 0)};
    e = Entry{now, 0};
    return d;
  }
  // Only a new key meets the limit. With max_keys 2, a and b written at 0, c at 30000 finds
  // nothing expired and is counted; c at 70000 finds both expired, and they are dropped.
  if (entries_.size() >= max_keys_) {
    DropExpired(now);
    if (entries_.size() >= max_keys_) {
      ++untracked_;
      return {};
    }
  }
  entries_.emplace(key, Entry{now, 0});
  return {true, 0, std::exchange(untracked_, 0)};
}

}  // namespace kvx
