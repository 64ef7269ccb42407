/*
 * Counts the bytes held by all connections' receive buffers against one limit. Take first tries a
 * lock-free compare-exchange on the shared total. Only when that fails does it take the mutex and
 * evict the largest registered shares, one at a time, until the bytes fit or the reader itself is
 * the largest. Give and Leave subtract from both the share and the total.
 */
#include "server/receive_budget.h"

#include "core/settings.h"

namespace kvx {
std::size_t ReceiveBuffersLimit(const Settings& settings) {
  const std::int32_t mb = settings.FMaxReceiveBufferMB;
  const std::size_t n =
      mb >= 1 ? static_cast<std::size_t>(mb) : kDefaultReceiveBuffersMB;
  return n * kMiB;
}

bool ReceiveBudget::TakeWithin(BudgetShare& share, std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    const std::size_t limit = limit_.load();
    // The `used > limit` test comes first because SetLimit may lower the limit below what is held,
    // and `limit - used` would then wrap. Example: limit 100, used 90, bytes 20 gives 20 > 10, so
    // false.
    if (used > limit || bytes > limit - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  share.held_.fetch_add(bytes);
  return true;
}

bool ReceiveBudget::Take(BudgetShare& share, std::size_t bytes) {
  if (share.evicted_.load()) return false;
  if (!share.joined_) {
    MutexLock lock(mutex_);
    shares_.insert(&share);
    share.joined_ = true;
  }
  if (TakeWithin(share, bytes)) return true;
  MutexLock lock(mutex_);
  for (;;) {
    if (share.evicted_.load()) return false;
    if (TakeWithin(share, bytes)) return true;
    // The reader is counted with the bytes it asks for, so a reader that would become the largest
    // is chosen itself.
    BudgetShare* largest = Largest(share, bytes);
    if (largest == nullptr || largest == &share) {
      EvictShare(share);  // the reader holds the most: it goes itself
      return false;
    }
    EvictShare(*largest);
    // Evict runs with the lock held and after the bytes are already subtracted, so the next loop
    // pass sees the room it made.
    largest->Evict();
  }
}

BudgetShare* ReceiveBudget::Largest(BudgetShare& reading, std::size_t extra) {
  BudgetShare* largest = nullptr;
  std::size_t most = 0;
  for (BudgetShare* s : shares_) {
    const std::size_t held = s->held_.load() + (s == &reading ? extra : 0);
    if (!s->evicted_.load() && held > most) {
      largest = s;
      most = held;
    }
  }
  return largest;
}

void ReceiveBudget::EvictShare(BudgetShare& share) {
  share.evicted_.store(true);
  shares_.erase(&share);
  // exchange(0) zeroes the share in one step, so a concurrent Give then finds nothing held and
  // cannot subtract the same bytes twice.
  used_.fetch_sub(share.held_.exchange(0));
}

void ReceiveBudget::Give(BudgetShare& share, std::size_t bytes) {
  // An eviction may take the share's bytes back meanwhile: give only what
  // is still held.
  std::size_t held = share.held_.load();
  std::size_t given = 0;
  do {
    given = held < bytes ? held : bytes;
  } while (!share.held_.compare_exchange_weak(held, held - given));
  used_.fetch_sub(given);
}

void ReceiveBudget::Leave(BudgetShare& share) {
  if (share.joined_) {
    MutexLock lock(mutex_);
    shares_.erase(&share);
    share.joined_ = false;
  }
  used_.fetch_sub(share.held_.exchange(0));
}

}  // namespace kvx
