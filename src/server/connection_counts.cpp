/*
 * Keeps one connection's share of the service metrics. The open_ and waiting_retry_ flags ensure
 * that each gauge raised for the connection is lowered once, whether by Closed() or by the
 * destructor. Moving the counts carries those flags, so the moved-from object adds nothing back.
 */
#include "server/connection_counts.h"

#include <utility>

#include "observability/metrics.h"
#include "platform/clock.h"

namespace kvx {

ConnectionCounts::ConnectionCounts(Metrics& metrics, const Clock& clock)
    : metrics_(metrics), clock_(clock) {
  metrics_.connections_open.Add(1);
  metrics_.connections_accepted.Add();
}

// Takes the flags and clears them in `other`, so `other`'s destructor lowers no gauge the new
// owner still holds.
ConnectionCounts::ConnectionCounts(ConnectionCounts&& other) noexcept
    : metrics_(other.metrics_),
      clock_(other.clock_),
      step_started_(other.step_started_),
      waiting_retry_(std::exchange(other.waiting_retry_, false)),
      open_(std::exchange(other.open_, false)) {}

// Closed() clears both flags, so an earlier explicit call makes this one add nothing.
ConnectionCounts::~ConnectionCounts() { Closed(); }

void ConnectionCounts::StepStarted() {
  step_started_ = clock_.Monotonic();
  // Lowered again by Archived or by StepNotSubmitted, one of them per started step.
  metrics_.archive_queue.Add(1);
}

void ConnectionCounts::StepNotSubmitted() { metrics_.archive_queue.Add(-1); }

void ConnectionCounts::Archived(Metrics& metrics, const Clock& clock,
                                std::chrono::nanoseconds started,
                                const ArchiveOutcome& outcome) {
  using Failed = ArchiveOutcome::Failed;
  // Runs on the archive thread, so it uses only its arguments and never this object's fields.
  metrics.archive_write_seconds.Observe(clock.Monotonic() - started);
  metrics.archive_queue.Add(-1);
  metrics.archive_last_write_ok.Set(outcome.failed == Failed::kNone ? 1 : 0);
}

void ConnectionCounts::StepEnded(const FrameResult& result) {
  const bool done = !result.failed();
  // The gauge moves only when the state flips. A first failure raises it by one; a second failure
  // in a row leaves it unchanged; the success after them lowers it by one.
  if (done == waiting_retry_) {
    metrics_.steps_waiting_retry.Add(done ? -1 : 1);
    waiting_retry_ = !done;
  }
  if (!done) return;
  const std::chrono::nanoseconds now = clock_.Monotonic();
  metrics_.frame_reply_seconds.Observe(now - step_started_);
  // Adds the monotonic reading in whole seconds, the time of this reply.
  metrics_.replies_last_minute.Add(
      std::chrono::duration_cast<std::chrono::seconds>(now).count());
  switch (result.kind) {
    case ReplyKind::kInf:
      metrics_.replies_inf.Add();
      break;
    case ReplyKind::kAck:
      metrics_.replies_ack.Add();
      break;
    case ReplyKind::kNak:
      metrics_.replies_nak.Add();
      break;
  }
}

void ConnectionCounts::Closed() {
  if (open_) metrics_.connections_open.Add(-1);
  open_ = false;
  if (waiting_retry_) metrics_.steps_waiting_retry.Add(-1);
  waiting_retry_ = false;
}

}  // namespace kvx
