// What one connection adds to the service's metrics: the open-connection
// gauge, its frame steps, the time its archive writes take and its replies.
// The archive counts its files and failures itself (MessageArchive,
// ArchiveWriter).
#ifndef KVX_SERVER_CONNECTION_COUNTS_H_
#define KVX_SERVER_CONNECTION_COUNTS_H_

#include <chrono>

#include "server/archive_request.h"
#include "server/frame_step.h"

namespace kvx {

class Clock;
struct Metrics;

// Counts for one connection, used on the connection's thread, except
// Archived, which the archive thread calls. Durations are read from the
// Clock. `metrics` and `clock` must outlive it.
class ConnectionCounts {
 public:
  // Counts the connection as accepted and open.
  ConnectionCounts(Metrics& metrics, const Clock& clock);
  // The opening stages hand the counts over to the connection.
  ConnectionCounts(ConnectionCounts&& other) noexcept;
  ConnectionCounts& operator=(const ConnectionCounts&) = delete;
  // Closed() if it was not called.
  ~ConnectionCounts();

  // A step handed its files to the archive thread.
  void StepStarted();
  // A started step that could not be handed over after all.
  void StepNotSubmitted();
  // The archive thread wrote them, or failed: counted also for a connection
  // closed meanwhile, since its files are written. Thread-safe.
  static void Archived(Metrics& metrics, const Clock& clock,
                       std::chrono::nanoseconds started,
                       const ArchiveOutcome& outcome);
  // The step ended: answered with a reply of `kind`, or failed and waits
  // for its retry.
  void StepEnded(const FrameResult& result);
  // The connection closed: it no longer counts as open or waiting.
  void Closed();

  // When the step began, on the Clock's monotonic reading.
  std::chrono::nanoseconds step_started() const { return step_started_; }

 private:
  Metrics& metrics_;
  const Clock& clock_;
  std::chrono::nanoseconds step_started_{0};
  bool waiting_retry_ = false;
  bool open_ = true;
};

}  // namespace kvx

#endif  // KVX_SERVER_CONNECTION_COUNTS_H_
