#include "server/deadlines.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/thread_name.h"

namespace kvx {
namespace {

// With nothing armed the thread still looks once in a while: the extended
// tick must be read at least once every 49 days.
constexpr std::uint32_t kIdleWaitMs = 60'000;

}  // namespace

void Deadlines::StopThread() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

Deadlines::Handle Deadlines::After(std::uint32_t ms, Action action) {
  MutexLock lock(mutex_);
  const Handle handle{ticks_(clock_.TickCount()) + ms, ++next_id_};
  const Key key{handle.due, handle.id};
  const bool earliest = pending_.empty() || key < pending_.begin()->first;
  pending_.emplace(key, std::move(action));
  if (earliest) {
    earlier_ = true;
    wake_.Signal();
  }
  return handle;
}

void Deadlines::Cancel(Handle& handle) {
  if (!handle.armed()) return;
  {
    MutexLock lock(mutex_);
    pending_.erase(Key{handle.due, handle.id});
  }
  handle = Handle();
}

bool Deadlines::Passed(const Handle& handle) {
  if (!handle.armed()) return false;
  MutexLock lock(mutex_);
  return handle.due <= ticks_(clock_.TickCount());
}

std::optional<std::uint64_t> Deadlines::Tick() {
  std::vector<Action> due;
  std::optional<std::uint64_t> next;
  {
    MutexLock lock(mutex_);
    earlier_ = false;
    const std::uint64_t now = ticks_(clock_.TickCount());
    while (!pending_.empty() && pending_.begin()->first.first <= now) {
      due.push_back(std::move(pending_.begin()->second));
      pending_.erase(pending_.begin());
    }
    if (!pending_.empty()) next = pending_.begin()->first.first - now;
  }
  for (Action& action : due) {
    try {
      action();
    } catch (...) {
      // An action only posts to its connection's thread; should that fail
      // (out of memory), the other deadlines still run.
    }
  }
  return next;
}

void Deadlines::RunThread() {
  thread_ = std::thread([this] { Run(); });
}

void Deadlines::Run() {
  SetThreadName("kvx-deadlines");
  for (;;) {
    const std::optional<std::uint64_t> next = Tick();
    MutexLock lock(mutex_);
    if (stopping_) return;
    if (earlier_) continue;  // armed since Tick looked: look again
    const std::uint64_t wait = next ? *next : kIdleWaitMs;
    clock_.WaitTicks(wake_, mutex_,
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(
                         wait, std::numeric_limits<std::uint32_t>::max())));
  }
}

}  // namespace kvx
