// The connections' deadlines on the service's Clock: the retry of a failed
// frame step, ReceiveTimeout, and the time limits of the PROXY header and
// the TLS handshake.
#ifndef KVX_SERVER_DEADLINES_H_
#define KVX_SERVER_DEADLINES_H_

#include <asio/post.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kvx {

// DESIGN: as the timer list, the deadlines are fed by the Clock, not by
// timers of their own: Tick runs the actions that are due by the clock's
// tick count, and the thread of RunThread waits for the next one with
// Clock::WaitTicks. A test moves a fake clock, and the deadlines fall due at
// once without real time passing (a test that drives its connections by
// hand calls Tick itself). An action only hands the deadline to its
// connection's thread, which looks there whether it still applies; a
// deadline cancelled while its action runs may therefore still arrive.
// Thread-safe. `clock` must outlive it.
class Deadlines {
 public:
  // An armed deadline, or none. Owned by whoever armed it.
  struct Handle {
    std::uint64_t due = 0;  // on the extended tick; 0: none
    std::uint64_t id = 0;
    bool armed() const { return id != 0; }
  };
  using Action = std::function<void()>;

  explicit Deadlines(const Clock& clock) : clock_(clock) {}
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;
  // StopThread; pending actions are dropped.
  ~Deadlines() { StopThread(); }

  // `action` runs once, on the thread that calls Tick, once `ms`
  // milliseconds of the clock's tick have passed, unless cancelled first.
  // It must not block nor call back into the deadlines.
  Handle After(std::uint32_t ms, Action action) EXCLUDES(mutex_);
  // Forgets `handle`'s deadline (if it has not run) and empties `handle`.
  void Cancel(Handle& handle) EXCLUDES(mutex_);
  // True when `handle` is armed and due by now: a deadline that arrives at
  // its owner's thread after it was cancelled or armed again is not.
  bool Passed(const Handle& handle) EXCLUDES(mutex_);

  // Arms `handle` (cancelling what it held) to post `Due()(*owner)` to
  // `executor` after `ms`, while `owner` still exists: the deadline does
  // not keep it alive. `Due` is a lambda without captures.
  template <typename Owner, typename Executor, typename Due>
  void Arm(Handle& handle, std::uint32_t ms, std::weak_ptr<Owner> owner,
           const Executor& executor, Due) {
    static_assert(std::is_empty_v<Due>, "a lambda without captures");
    Cancel(handle);
    handle = After(ms, [owner = std::move(owner), executor] {
      asio::post(executor, [owner] {
        if (const auto self = owner.lock()) Due()(*self);
      });
    });
  }

  // Runs the actions due by now. Returns the milliseconds until the next
  // deadline, nothing when none is armed.
  std::optional<std::uint64_t> Tick() EXCLUDES(mutex_);

  // Starts a thread that calls Tick whenever a deadline falls due. Once.
  void RunThread();
  // Ends that thread; no action runs after. Idempotent.
  void StopThread() EXCLUDES(mutex_);

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // due, id
  void Run() EXCLUDES(mutex_);

  const Clock& clock_;
  Mutex mutex_;
  CondVar wake_;
  ExtendedTicks ticks_ GUARDED_BY(mutex_);
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 0;
  std::map<Key, Action> pending_ GUARDED_BY(mutex_);
  // A deadline earlier than every other was armed since the last Tick.
  bool earlier_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace kvx

#endif  // KVX_SERVER_DEADLINES_H_
