#include "server/connection_deadlines.h"

#include <optional>
#include <utility>

#include "platform/clock.h"
#include "server/receive_buffer.h"

namespace kvx {
namespace {

constexpr std::uint32_t kRetryMs = 1000;
// While the gateway itself holds a connection's reading (a frame step, its
// retry, a full reply queue), its incomplete frame is looked at again after
// this long rather than held against the client.
constexpr std::uint32_t kReceiveTimeoutRecheckMs = 1000;

}  // namespace

ConnectionDeadlines::ConnectionDeadlines(
    Deadlines& deadlines, const Clock& clock,
    asio::io_context::executor_type executor)
    : deadlines_(deadlines), clock_(clock), executor_(std::move(executor)) {}

void ConnectionDeadlines::ArmRetry(std::weak_ptr<Owner> owner) {
  deadlines_.Arm(retry_, kRetryMs, std::move(owner), executor_,
                 [](Owner& o) { o.RetryDue(); });
}

bool ConnectionDeadlines::TakeRetry() {
  if (!deadlines_.Passed(retry_)) return false;
  retry_ = Deadlines::Handle();
  return true;
}

void ConnectionDeadlines::WatchReceiveTimeout(ReceiveBuffer& buffer,
                                              std::weak_ptr<Owner> owner) {
  if (!buffer.TimeoutEnabled()) return;
  const std::optional<std::uint32_t> left =
      buffer.WatchTimeout(clock_.TickCount());
  if (timeout_.armed() || !left) return;
  deadlines_.Arm(timeout_, *left, std::move(owner), executor_,
                 [](Owner& o) { o.ReceiveTimeoutDue(); });
}

bool ConnectionDeadlines::ReceiveTimedOut(const ReceiveBuffer& buffer,
                                          bool gateway_holds,
                                          std::weak_ptr<Owner> owner) {
  if (!deadlines_.Passed(timeout_)) return false;
  timeout_ = Deadlines::Handle();
  const std::optional<std::uint32_t> left =
      buffer.TimeoutLeft(clock_.TickCount());
  if (!left) return false;  // the buffer was emptied meanwhile
  if (*left == 0 && !gateway_holds) return true;
  deadlines_.Arm(timeout_, gateway_holds ? kReceiveTimeoutRecheckMs : *left,
                 std::move(owner), executor_,
                 [](Owner& o) { o.ReceiveTimeoutDue(); });
  return false;
}

void ConnectionDeadlines::CancelAll() {
  deadlines_.Cancel(retry_);
  deadlines_.Cancel(timeout_);
}

}  // namespace kvx
