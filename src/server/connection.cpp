#include "server/connection.h"

#include <array>
#include <optional>

#include "core/event_log.h"
#include "observability/metrics.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "server/completion_inbox.h"
#include "server/connection_manager.h"
#include "server/entry_throttle.h"
#include "server/exposure_texts.h"
#include "server/message_archive.h"
#include "server/peer.h"
#include "server/server_observer.h"

namespace kvx {
namespace {

constexpr std::string_view kDataReceiverPrefix = "Data ontvanger: ";
constexpr std::string_view kReceiverPrefix = "Ontvanger: ";
constexpr std::uint32_t kRetryMs = 1000;
// While the gateway itself holds a connection's reading (a frame step, its
// retry, a full reply queue), its incomplete frame is looked at again after
// this long rather than held against the client.
constexpr std::uint32_t kReceiveTimeoutRecheckMs = 1000;

std::string Prefixed(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out += text;
  return out;
}

}  // namespace

Connection::Connection(std::unique_ptr<ClientStream> stream,
                       ConnectionClient client, ConnectionCounts counts,
                       const ConnectionServices& services,
                       CompletionInbox& inbox)
    : services_(services),
      inbox_(inbox),
      stream_(std::move(stream)),
      client_(std::move(client)),
      counts_(std::move(counts)),
      buffer_(services.budget, *this,
              services.exposure.guards.receive_timeout_seconds) {}

// Leaves the budget first: no eviction reaches a connection being
// destroyed.
Connection::~Connection() { buffer_.Release(); }

void Connection::Start(bool trace) {
  asio::post(inbox_.executor(), [self = shared_from_this(), trace] {
    if (self->state_ == State::kClosed || (trace && !self->Trace())) return;
    self->WaitReadable();
  });
}

// Makes the trace and records the connect; false after closing the
// connection when that fails.
bool Connection::Trace() {
  try {
    std::unique_ptr<ConnectionTrace> trace =
        services_.observer.MakeTrace(client_.id);
    if (!trace) trace = std::make_unique<NullConnectionTrace>();
    trace->Connected();
    trace_ = std::move(trace);
    return true;
  } catch (const Abort&) {
  } catch (const std::exception& e) {
    ReportConnectionException(e);
  }
  Shutdown();
  return false;
}

void Connection::Close() {
  asio::post(inbox_.executor(),
             [self = shared_from_this()] { self->Shutdown(); });
}

// Waits for the stream to become readable and then reads into a buffer of
// the thread, so that an idle connection holds no read buffer of its own;
// clear text the stream already holds is read at once. At most one wait is
// outstanding.
void Connection::WaitReadable() {
  if (!stream_->StartReadWait()) return;
  if (stream_->HasPending()) {
    asio::post(inbox_.executor(), [self = shared_from_this()] {
      self->ReadAvailable(std::error_code());
    });
    return;
  }
  stream_->AwaitSocket(
      ConnectionSocket::wait_read, shared_from_this(),
      [](Connection& c, const std::error_code& ec) { c.ReadAvailable(ec); });
}

void Connection::ReadAvailable(const std::error_code& ec) {
  stream_->ReadWaitDone();
  if (state_ == State::kClosed || ec == asio::error::operation_aborted) return;
  thread_local std::array<char, kReadSize> read_buffer;
  std::size_t n = 0;
  const ClientStream::Io io =
      ec ? ClientStream::Io::kFailed
         : stream_->Read(read_buffer.data(), read_buffer.size(), n);
  if (io == ClientStream::Io::kWantRead) {
    WaitReadable();
  } else if (io == ClientStream::Io::kWantWrite) {
    // TLS: a message of its own to send first.
    stream_->StartReadWait();
    stream_->AwaitSocket(
        ConnectionSocket::wait_write, shared_from_this(),
        [](Connection& c, const std::error_code& e) { c.ReadAvailable(e); });
  } else if (io == ClientStream::Io::kDone) {
    Receive(std::string_view(read_buffer.data(), n));
  } else if (io == ClientStream::Io::kEnd) {
    // Not an error: answer what waits, then end. The client may still read
    // its replies on the half-closed connection.
    state_ = State::kInputEnded;
    EndIfAnswered();
  } else {
    services_.events.WriteEventLog(
        Prefixed(kDataReceiverPrefix,
                 ec ? SocketErrorMessage(ec) : stream_->Error()),
        EventType::kError);
    Shutdown();
  }
}

void Connection::Receive(std::string_view bytes) {
  if (!trace_ && !Trace()) return;
  services_.metrics.bytes_received.Add(bytes.size());
  try {
    trace_->Received(bytes);
  } catch (const Abort&) {
  } catch (const std::exception& e) {
    // The bytes are still taken: a trace that cannot be written must not
    // cut a frame of the client.
    ReportError(Prefixed(kDataReceiverPrefix, e.what()));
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
        retry_.armed() ? StepStart::kNone : StartFrameStep();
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
    counts_.StepStarted();
    // With the writer idle, this thread writes the files itself.
    written = services_.writer.WriteIfIdle(step_->archive);
    if (!written) SubmitFrameStep();
  } catch (const std::exception& e) {
    // Out of memory, for instance: the frame stays for a retry.
    if (step_) counts_.StepNotSubmitted();
    step_.reset();
    ReportError(Prefixed(kReceiverPrefix, e.what()));
    ArmRetry();
    return StepStart::kNone;
  }
  if (!written) return StepStart::kHandled;
  ConnectionCounts::Archived(services_.metrics, services_.clock,
                             step_->archive.kind ? 2 : 1,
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
       files = step_->archive.kind ? 2 : 1, started = counts_.step_started(),
       work = asio::prefer(inbox_.executor(),
                           asio::execution::outstanding_work.tracked)](
          ArchiveOutcome outcome) mutable {
        ConnectionCounts::Archived(services.metrics, services.clock, files,
                                   started, outcome);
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
  if (!done) ArmRetry();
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
    services_.metrics.buffer_limit_closes.Add();
    services_.events.WriteEventLog(
        Prefixed(kReceiverPrefix, "Ontvangstbuffer van " + client_.id +
                                      " groter dan " +
                                      std::to_string(kReceiveBufferLimit) +
                                      " bytes zonder verwerkt pakket; "
                                      "verbinding verbroken"),
        EventType::kError);
    Shutdown();
    return;
  }
  WatchReceiveTimeout();
  WaitReadable();
}

// After the end of the client's input: a frame that waits for its step or
// its retry, and replies still going out, keep the connection open.
void Connection::EndIfAnswered() {
  if (state_ != State::kInputEnded) return;
  if (step_ || retry_.armed() || buffer_.HoldsFrame()) return;
  if (replies_.writing()) return;
  Shutdown();
}

void Connection::ArmRetry() {
  ArmDeadline(retry_, kRetryMs, [](Connection& c) { c.Retry(); });
}

void Connection::Retry() {
  if (state_ == State::kClosed || !services_.deadlines.Passed(retry_)) return;
  retry_ = Deadlines::Handle();
  Examine();
}

// Starts the clock of the bytes waiting in the buffer, or restarts it after
// a frame was taken. One deadline at a time; when it falls due it looks
// again.
void Connection::WatchReceiveTimeout() {
  if (!buffer_.TimeoutEnabled()) return;
  const std::optional<std::uint32_t> left =
      buffer_.WatchTimeout(services_.clock.TickCount());
  if (timeout_.armed() || !left) return;
  ArmDeadline(timeout_, *left, [](Connection& c) { c.ReceiveTimedOut(); });
}

void Connection::ReceiveTimedOut() {
  if (state_ == State::kClosed || !services_.deadlines.Passed(timeout_)) {
    return;
  }
  timeout_ = Deadlines::Handle();
  const std::optional<std::uint32_t> left =
      buffer_.TimeoutLeft(services_.clock.TickCount());
  if (!left) return;  // the buffer was emptied meanwhile
  const bool gateway_holds = step_ || retry_.armed() || replies_.paused();
  if (*left > 0 || gateway_holds) {
    ArmDeadline(timeout_, gateway_holds ? kReceiveTimeoutRecheckMs : *left,
                [](Connection& c) { c.ReceiveTimedOut(); });
    return;
  }
  services_.metrics.receive_timeout_closes.Add();
  services_.events.WriteEventLog(
      ReceiveTimeoutText(ClientKey(client_.address), buffer_.size(),
                         services_.exposure.guards.receive_timeout_seconds),
      EventType::kWarning);
  Shutdown();
}

void Connection::ReportError(std::string_view text) {
  if (!throttle_) throttle_ = std::make_unique<EntryThrottle>();
  if (auto admitted = throttle_->Admit(text, services_.clock.TickCount())) {
    services_.events.WriteEventLog(*admitted, EventType::kError);
  }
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
  services_.events.WriteEventLog(
      Prefixed(kReceiverPrefix,
               "Ontvangstbuffers van alle verbindingen samen groter dan " +
                   std::to_string(services_.budget.Limit()) +
                   " bytes; verbinding " + client_.id + " verbroken"),
      EventType::kError);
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
  try {
    trace_->Sent(reply);
  } catch (const Abort&) {
  } catch (const std::exception& e) {
    // The reply still goes out: the frame is archived and answered, and a
    // traffic log that cannot be written (a full disk) must not leave every
    // client without answers.
    ReportError(Prefixed(kReceiverPrefix, e.what()));
  }
  if (reply.empty() || !replies_.Queue(reply)) return;
  replies_.StartWrite();
  SendQueued();
}

void Connection::ReportFailure(std::string_view text) { ReportError(text); }

// Hands the write in flight to the stream until it is all out or the
// socket is full; everything queued goes out as one write, so the replies
// of frames answered meanwhile go out together.
void Connection::SendQueued() {
  if (state_ == State::kClosed) return;
  const ClientStream::Io io = replies_.SendSome(*stream_);
  if (io == ClientStream::Io::kDone) {
    Written(std::error_code());
  } else if (io == ClientStream::Io::kFailed) {
    WriteFailed(stream_->Error());
  } else {
    stream_->AwaitSocket(
        io == ClientStream::Io::kWantRead ? ConnectionSocket::wait_read
                                          : ConnectionSocket::wait_write,
        shared_from_this(), [](Connection& c, const std::error_code& ec) {
          if (ec) {
            c.Written(ec);
          } else {
            c.SendQueued();
          }
        });
  }
}

void Connection::Written(const std::error_code& ec) {
  if (state_ == State::kClosed || ec == asio::error::operation_aborted) return;
  if (ec) {
    WriteFailed(SocketErrorMessage(ec));
    return;
  }
  bool more = false;
  services_.metrics.bytes_sent.Add(replies_.Finish(more));
  if (more) {
    replies_.StartWrite();
    SendQueued();
  }
  if (replies_.ResumeReading()) {
    Examine();
  } else if (!replies_.writing()) {
    EndIfAnswered();
  }
}

void Connection::WriteFailed(const std::string& error) {
  services_.events.WriteEventLog(Prefixed(kReceiverPrefix, error),
                                 EventType::kError);
  Shutdown();
}

void Connection::Shutdown() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  services_.deadlines.Cancel(retry_);
  services_.deadlines.Cancel(timeout_);
  std::error_code ignored;
  stream_->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_->socket().close(ignored);
  counts_.Closed();
  buffer_.Release();
  if (trace_) {
    try {
      trace_->Disconnected();
    } catch (const Abort&) {
    } catch (const std::exception& e) {
      ReportConnectionException(e);
    }
  }
  services_.manager.Remove(shared_from_this());
}

void Connection::ReportConnectionException(const std::exception& e) {
  try {
    services_.observer.ConnectionException(e);
  } catch (...) {
    // A diagnostic file that cannot be written must not end the thread.
  }
}

}  // namespace kvx
