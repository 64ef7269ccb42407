// One connection's receive buffer: the bytes that wait for their frame step.
#ifndef KVX_SERVER_RECEIVE_BUFFER_H_
#define KVX_SERVER_RECEIVE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/receive_budget.h"
#include "server/receive_timeout.h"

namespace kvx {

// FReceiveBuffer of one connection, with what goes with its bytes: whether
// they hold a frame (a SOH and an EOT after it), their share of the receive
// budget of all connections, how long they have waited (ReceiveTimeout),
// and whether the entries of the first frame were written by a step that
// then failed. The markers are updated from each read's bytes alone and
// found again after each frame step, so that a buffer growing without a
// frame is never scanned whole again. Not thread-safe: its connection's
// thread uses it; only the budget's eviction comes from another thread,
// through its Evicted.
class ReceiveBuffer final : private BudgetShare {
 public:
  // Told, from any thread, once, that the budget took the buffer's bytes
  // back to make room. Must not block nor call back into the budget.
  class Evicted {
   public:
    virtual void BufferEvicted() = 0;

   protected:
    ~Evicted() = default;
  };

  // `budget` and `owner` must outlive the buffer; `timeout_seconds` is
  // ReceiveTimeout as read (0 or less: off).
  ReceiveBuffer(ReceiveBudget& budget, Evicted& owner,
                std::int32_t timeout_seconds);
  // Leaves the budget.
  ~ReceiveBuffer() override;

  std::string_view bytes() const { return FReceiveBuffer; }
  std::size_t size() const { return FReceiveBuffer.size(); }
  bool HoldsFrame() const { return has_soh_ && has_eot_; }

  // Appends a read's bytes under the budget. False, taking nothing, when
  // the budget evicted this buffer: its connection must close.
  bool Append(std::string_view bytes);
  // Takes what a frame step took off the front (bytes that arrived
  // meanwhile stay behind it) and gives its budget back.
  void RemoveLeading(std::size_t n);
  // Empties the buffer for good and leaves the budget (the connection
  // closes).
  void Release();

  // The entries of the first frame were written: its retries do not write
  // them again. Forgotten once the frame leaves.
  bool entries_written() const { return entries_written_; }
  void NoteEntriesWritten() { entries_written_ = true; }

  // ReceiveTimeout: starts the clock of the waiting bytes when the buffer
  // stops being empty, and again after a frame was taken; returns the
  // milliseconds left (0: held too long), nothing while the buffer is
  // empty or the rule is off.
  std::optional<std::uint32_t> WatchTimeout(std::uint32_t now);
  // The milliseconds left as of the last WatchTimeout, at `now`.
  std::optional<std::uint32_t> TimeoutLeft(std::uint32_t now) const {
    return timeout_.MillisecondsLeft(now);
  }
  bool TimeoutEnabled() const { return timeout_.enabled(); }

 private:
  void Evict() override { owner_.BufferEvicted(); }
  void NoteMarkers(std::string_view bytes);

  ReceiveBudget& budget_;
  Evicted& owner_;
  std::string FReceiveBuffer;
  ReceiveTimeout timeout_;
  bool has_soh_ = false;
  bool has_eot_ = false;
  bool took_frame_ = false;  // a frame left since the last WatchTimeout
  bool entries_written_ = false;
};

}  // namespace kvx

#endif  // KVX_SERVER_RECEIVE_BUFFER_H_
