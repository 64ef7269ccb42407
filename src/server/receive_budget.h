// The receive buffers of all connections together: MaxReceiveBufferMB.
#ifndef KVX_SERVER_RECEIVE_BUDGET_H_
#define KVX_SERVER_RECEIVE_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <unordered_set>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kvx {

struct Settings;

inline constexpr std::size_t kMiB = 1024 * 1024;
// The total of every connection's receive buffer when MaxReceiveBufferMB is
// absent or not 1 or more.
inline constexpr std::size_t kDefaultReceiveBuffersMB = 256;

// MaxReceiveBufferMB by the number rule, in bytes: 1 or more that many MiB,
// anything else the default.
std::size_t ReceiveBuffersLimit(const Settings& settings);

// One connection's part of the receive budget: the bytes its buffer holds.
// Used by its connection's thread, and by the budget from any thread while
// it evicts. Must stay registered (Take) only while it exists: its owner
// calls ReceiveBudget::Leave before destroying it.
class BudgetShare {
 public:
  BudgetShare() = default;
  virtual ~BudgetShare() = default;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  std::size_t held() const { return held_.load(); }
  // True once the budget took this share's bytes back to make room: its
  // connection must close, and it takes nothing more.
  bool evicted() const { return evicted_.load(); }

 protected:
  // Called by the budget, from any thread, with the budget's lock held,
  // once: the share's bytes are already given back and the connection is
  // to be closed. Must not block nor call back into the budget; a
  // connection posts its closing to its own thread.
  virtual void Evict() = 0;

 private:
  friend class ReceiveBudget;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> evicted_{false};
  bool joined_ = false;  // in the budget's set; used by the owner only
};

// The bytes held in the receive buffers of all connections together.
// Thread-safe.
//
// DESIGN: as with a cache that evicts its largest clients rather than
// refuse new ones, a read that would take the total past the limit first
// evicts the shares holding the most bytes, the reading one included, until
// it fits. A client parking megabytes without a frame therefore loses its
// connection, and the clients with small buffers are served on. The
// evicted shares' bytes count as given back at once; their connections
// close on their own threads moments later, so for that moment the memory
// really held may pass the limit by what they held. The reading connection
// keeps its bytes and goes on at once (it never waits for the others to
// close). Reads within the limit cost one atomic addition; only a read past
// it takes the lock and looks at every share.
class ReceiveBudget {
 public:
  explicit ReceiveBudget(std::size_t limit) : limit_(limit) {}
  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  // Applies to the next Take; bytes already taken stay.
  void SetLimit(std::size_t limit) { limit_ = limit; }
  std::size_t Limit() const { return limit_; }
  std::size_t Used() const { return used_; }

  // Takes `bytes` for `share`, evicting the largest shares when the total
  // would pass the limit. False, taking nothing, when `share` itself was
  // evicted (now, as the largest with `bytes` added, or earlier): its
  // connection must close.
  bool Take(BudgetShare& share, std::size_t bytes) EXCLUDES(mutex_);
  // Gives back `bytes` of `share` (fewer when it holds fewer).
  void Give(BudgetShare& share, std::size_t bytes);
  // Gives back everything `share` holds and forgets it; idempotent. Call
  // from its owner before the share is destroyed.
  void Leave(BudgetShare& share) EXCLUDES(mutex_);

 private:
  bool TakeWithin(BudgetShare& share, std::size_t bytes);
  // The largest share of the set, `reading` counted with `extra` more.
  BudgetShare* Largest(BudgetShare& reading, std::size_t extra)
      REQUIRES(mutex_);
  void EvictShare(BudgetShare& share) REQUIRES(mutex_);

  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
  Mutex mutex_;
  std::unordered_set<BudgetShare*> shares_ GUARDED_BY(mutex_);
};

}  // namespace kvx

#endif  // KVX_SERVER_RECEIVE_BUDGET_H_
