#include "server/connection.h"

#include <optional>

#include "core/event_log.h"
#include "observability/metrics.h"
#include "platform/clock.h"
#include "server/completion_inbox.h"
#include "server/connection_manager.h"
#include "server/connection_trace.h"
#include "server/message_archive.h"
#include "server/server_observer.h"
#include "server/server_texts.h"

namespace kvx {

Connection::Connection(std::unique_ptr<ClientStream> stream,
                       ConnectionClient client, ConnectionCounts counts,
                       const ConnectionServices& services,
                       CompletionInbox& inbox)
    : services_(services),
      inbox_(inbox),
      stream_(std::move(stream)),
      client_(std::move(client)),
      entries_(services, client_),
      counts_(std::move(counts)),
      buffer_(services.budget, *this, client_.guards->receive_timeout_seconds),
      deadlines_(services.deadlines, services.clock, inbox.executor()) {}

// Leaves the budget first: no eviction reaches a connection being
// destroyed.
Connection::~Connection() { buffer_.Release(); }

void Connection::Start(bool trace) {
  asio::post(inbox_.executor(), [self = shared_from_this(), trace] {
    if (self->state_ == State::kClosed || (trace && !self->Trace())) return;
    self->WaitReadable();
  });
}

// Records the connect; closes the connection when that fails.
bool Connection::Trace() {
  if (trace_.Start(services_.observer, client_.id)) return true;
  Shutdown();
  return false;
}

void Connection::Close() {
  asio::post(inbox_.executor(),
             [self = shared_from_this()] { self->Shutdown(); });
}

void Connection::WaitReadable() {
  stream_->ReadWhenReady(
      shared_from_this(),
      [](Connection& c, ClientStream::Io io, std::string_view bytes,
         const std::string& error) { c.ReadDone(io, bytes, error); });
}

void Connection::ReadDone(ClientStream::Io io, std::string_view bytes,
                          const std::string& error) {
  if (state_ == State::kClosed) return;
  if (io == ClientStream::Io::kDone) {
    Receive(bytes);
  } else if (io == ClientStream::Io::kEnd) {
    // Not an error: answer what waits, then end. The client may still read
    // its replies on the half-closed connection.
    state_ = State::kInputEnded;
    EndIfAnswered();
  } else {
    entries_.ReceiveFailed(error);
    Shutdown();
  }
}

void Connection::Receive(std::string_view bytes) {
  if (!trace_.started() && !Trace()) return;
  services_.metrics.bytes_received.Add(bytes.size());
  if (const auto failed = trace_.Received(bytes)) {
    entries_.Error(kTrafficLogReceiveFailed, kDataReceiverPrefix, *failed);
  }
  if (!buffer_.Append(bytes)) {
    CloseOverBudget();
    return;
  }
  Examine();
}

// Starts the next frame step when the buffer holds a frame; otherwise reads
// on. While a step runs, its end examines the buffer again; while a failed
// step waits for its retry, only the retry does; while too many reply bytes
// wait, the write that drains them does.
void Connection::Examine() {
  // A loop, not a recursion: frames answered at once may follow each other
  // in the buffer by the thousand.
  for (;;) {
    if (state_ == State::kClosed || step_ || replies_.PauseReading()) return;
    const StepStart start =
        deadlines_.retry_armed() ? StepStart::kNone : StartFrameStep();
    if (start == StepStart::kNone) ContinueReading();
    if (start != StepStart::kAnswered) return;
  }
}

Connection::StepStart Connection::StartFrameStep() {
  if (!buffer_.HoldsFrame()) return StepStart::kNone;
  std::optional<ArchiveOutcome> written;
  try {
    step_ = std::make_unique<FramePlan>(
        PlanFrameStep(buffer_.bytes(), services_.settings));
    step_->archive.peer = client_.id;
    counts_.StepStarted();
    // With the writer idle, this thread writes the files itself.
    written = services_.writer.WriteIfIdle(step_->archive);
    if (!written) SubmitFrameStep();
  } catch (const std::exception& e) {
    // Out of memory, for instance: the frame stays for a retry.
    if (step_) counts_.StepNotSubmitted();
    step_.reset();
    entries_.Error(kFrameStepFailed, kReceiverPrefix, e.what());
    deadlines_.ArmRetry(weak_from_this());
    return StepStart::kNone;
  }
  if (!written) return StepStart::kHandled;
  ConnectionCounts::Archived(services_.metrics, services_.clock,
                             counts_.step_started(), *written);
  return CompleteFrameStep(*written) ? StepStart::kAnswered
                                     : StepStart::kHandled;
}

// Hands the step's files to the archive writer. The outcome comes back
// through this thread's inbox, together with the other outcomes of the
// writer's batch; until then the thread's io_context has work and keeps
// running. The connection goes along with the outcome, so that it never
// ends on the writer's thread.
void Connection::SubmitFrameStep() {
  services_.writer.Submit(
      std::move(step_->archive),
      [self = shared_from_this(), &services = services_,
       started = counts_.step_started(),
       work = asio::prefer(inbox_.executor(),
                           asio::execution::outstanding_work.tracked)](
          ArchiveOutcome outcome) mutable {
        ConnectionCounts::Archived(services.metrics, services.clock, started,
                                   outcome);
        CompletionInbox& inbox = self->inbox_;
        inbox.Add([self = std::move(self), outcome = std::move(outcome),
                   work = std::move(work)] { self->FinishFrameStep(outcome); });
      });
}

void Connection::FinishFrameStep(const ArchiveOutcome& outcome) {
  if (CompleteFrameStep(outcome)) Examine();
}

// The archive's outcome resolved and carried out here; true when the buffer
// is to be examined again.
bool Connection::CompleteFrameStep(const ArchiveOutcome& outcome) {
  FramePlan plan = std::move(*step_);
  step_.reset();
  if (state_ == State::kClosed) return false;
  const std::size_t before = buffer_.size();
  FrameResult result = ResolveFrameStep(std::move(plan), outcome);
  const bool done = ApplyFrameResult(result, *this);
  counts_.StepEnded(result);
  if (!done) deadlines_.ArmRetry(weak_from_this());
  // A frame step that succeeds removes at least its EOT; read on rather
  // than loop should that ever not hold.
  if (done && buffer_.size() < before) return true;
  ContinueReading();
  return false;
}

// No frame step to run now: end a connection whose peer has closed its
// side once it is answered, close one whose buffer has grown too large, or
// wait for more bytes.
void Connection::ContinueReading() {
  if (state_ == State::kClosed) return;
  if (state_ == State::kInputEnded) {
    EndIfAnswered();
    return;
  }
  if (buffer_.size() > kReceiveBufferLimit) {
    entries_.BufferLimitPassed(kReceiveBufferLimit);
    Shutdown();
    return;
  }
  deadlines_.WatchReceiveTimeout(buffer_, weak_from_this());
  WaitReadable();
}

// After the end of the client's input: a frame that waits for its step or
// its retry, and replies still going out, keep the connection open.
void Connection::EndIfAnswered() {
  if (state_ != State::kInputEnded) return;
  if (step_ || deadlines_.retry_armed() || buffer_.HoldsFrame()) return;
  if (replies_.writing()) return;
  Shutdown();
}

void Connection::RetryDue() {
  if (state_ != State::kClosed && deadlines_.TakeRetry()) Examine();
}

void Connection::ReceiveTimeoutDue() {
  if (state_ == State::kClosed) return;
  const bool gateway_holds =
      step_ || deadlines_.retry_armed() || replies_.paused();
  if (!deadlines_.ReceiveTimedOut(buffer_, gateway_holds, weak_from_this())) {
    return;
  }
  entries_.TimedOut(buffer_.size());
  Shutdown();
}

// Called by the budget from any thread: the connection closes on its own.
void Connection::BufferEvicted() {
  if (auto self = weak_from_this().lock()) {
    asio::post(inbox_.executor(),
               [self = std::move(self)] { self->CloseOverBudget(); });
  }
}

// The entry names this connection, whichever connection's read needed its
// bytes.
void Connection::CloseOverBudget() {
  if (state_ == State::kClosed) return;
  entries_.BudgetExceeded();
  Shutdown();
}

// A frame retried after a failed step was unpacked, and its entries
// written, by that step already.
void Connection::WriteEntries(std::span<const EventLog::Entry> entries) {
  if (!buffer_.entries_written()) services_.events.WriteEventLogs(entries);
  buffer_.NoteEntriesWritten();
}

void Connection::RemoveLeading(std::size_t bytes) {
  buffer_.RemoveLeading(bytes);
}

void Connection::QueueReply(std::string_view reply) {
  // The reply goes out whatever its record: the frame is archived and
  // answered, and a traffic log that cannot be written (a full disk) must
  // not leave every client without answers.
  if (const auto failed = trace_.Sent(reply)) {
    entries_.Error(kTrafficLogSendFailed, kReceiverPrefix, *failed);
  }
  if (!reply.empty() && replies_.Queue(reply)) SendQueued();
}

void Connection::ReportFailure(const EntryKind& kind, std::string_view text) {
  entries_.Error(kind, {}, text);
}

// Everything queued goes out as one write: the replies of frames answered
// while the previous write was in flight go out together.
void Connection::SendQueued() {
  replies_.StartWrite();
  replies_.Send(
      *stream_, shared_from_this(),
      [](Connection& c, const std::string& error) { c.Written(error); });
}

void Connection::Written(const std::string& error) {
  if (state_ == State::kClosed) return;
  if (!error.empty()) {
    entries_.SendFailed(error);
    Shutdown();
    return;
  }
  bool more = false;
  services_.metrics.bytes_sent.Add(replies_.Finish(more));
  if (more) SendQueued();
  if (replies_.ResumeReading()) {
    Examine();
  } else if (!replies_.writing()) {
    EndIfAnswered();
  }
}

void Connection::Shutdown() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  deadlines_.CancelAll();
  std::error_code ignored;
  stream_->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_->socket().close(ignored);
  counts_.Closed();
  buffer_.Release();
  trace_.End(services_.observer);
  services_.manager.Remove(shared_from_this());
}

}  // namespace kvx
