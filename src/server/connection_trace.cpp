/*
 * Wraps one connection's ConnectionTrace so that its exceptions become return values or observer
 * reports and never escape to the caller. Abort is swallowed silently everywhere, while other
 * std::exception failures go to Report, which discards anything the observer throws in turn.
 */
#include "server/connection_trace.h"

#include "platform/error.h"

namespace kvx {

bool TraceRecord::Start(ServerObserver& observer, const std::string& peer_id) {
  try {
    std::unique_ptr<ConnectionTrace> trace = observer.MakeTrace(peer_id);
    // An observer that returns no trace still gets a working record, so Received and Sent never
    // meet a null trace_.
    if (!trace) trace = std::make_unique<NullConnectionTrace>();
    trace->Connected();
    // trace_ is set only after Connected returns, so a throwing Connected leaves started() false
    // and a later End does nothing.
    trace_ = std::move(trace);
    return true;
  } catch (const Abort&) {
  } catch (const std::exception& e) {
    Report(observer, e);
  }
  return false;
}

namespace {

// Runs `record`; the message of its failure, nothing when it worked.
template <typename Record>
std::optional<std::string> FailureOf(const Record& record) {
  try {
    record();
  } catch (const Abort&) {
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TraceRecord::Received(std::string_view bytes) {
  return FailureOf([&] { trace_->Received(bytes); });
}

std::optional<std::string> TraceRecord::Sent(std::string_view bytes) {
  return FailureOf([&] { trace_->Sent(bytes); });
}

void TraceRecord::End(ServerObserver& observer) {
  if (!trace_) return;
  try {
    trace_->Disconnected();
  } catch (const Abort&) {
  } catch (const std::exception& e) {
    Report(observer, e);
  }
  // The trace is dropped even when Disconnected threw, so a second End returns at once.
  trace_.reset();
}

void TraceRecord::Report(ServerObserver& observer, const std::exception& e) {
  try {
    observer.ConnectionException(e);
  } catch (...) {
  }
}

}  // namespace kvx
