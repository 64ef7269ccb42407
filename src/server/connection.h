// One accepted TCP connection: the coordinator of its opening stages, its
// receive buffer, its frame steps and its replies. Internal to the
// connection server.
#ifndef KVX_SERVER_CONNECTION_H_
#define KVX_SERVER_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "server/client_stream.h"
#include "server/completion_inbox.h"
#include "server/connection_client.h"
#include "server/connection_counts.h"
#include "server/connection_deadlines.h"
#include "server/connection_entries.h"
#include "server/connection_manager.h"
#include "server/connection_services.h"
#include "server/connection_trace.h"
#include "server/frame_step.h"
#include "server/receive_buffer.h"
#include "server/reply_queue.h"

namespace kvx {

// A connection whose buffer holds more than this after its frame steps is
// closed: no client sends frames that large, and one that never sends an
// EOT must not exhaust memory.
inline constexpr std::size_t kReceiveBufferLimit = 16 * 1024 * 1024;

// DESIGN: every handler of a connection runs on the one thread that runs
// its socket's io_context, so its pieces need no lock. A connection serves
// frames from its first byte on: whatever has to come first (a PROXY
// header, a TLS handshake) is done by its ConnectionOpening, which hands
// the stream over. The stages of reading, in order:
//
//   WaitReadable -> ReadAvailable -> Receive -> Examine -> StartFrameStep
//        ^                                        |  (archive thread)
//        +------------ ContinueReading <--- FinishFrameStep
//
// The frame path reads and writes through its ClientStream alone, the same
// for clear text and TLS. Bytes go into the ReceiveBuffer, which knows when
// it holds a frame. While it does, the frame steps run one after the other:
// each is planned here (PlanFrameStep), its archive files go to the archive
// writer, and once they are written the step is resolved
// (ResolveFrameStep) and carried out on this connection (ApplyFrameResult:
// entries, reply, frame removed). Meanwhile the connection reads nothing
// more, as if the step ran at once, and its thread serves other
// connections; the outcomes come back through the thread's CompletionInbox,
// a batch at a time. A failed step leaves the frame in the buffer; only its
// retry deadline, one second on, tries it again, whatever arrives
// meanwhile, and the same error entry is written at most once a second.
// Replies go through the ReplyQueue, one write in flight; while it holds
// more than kReplyQueueLimit bytes, nothing is read or unpacked. The end of
// the client's input ends the connection once nothing it sent waits for a
// reply. The connection keeps itself alive through the handlers it has
// pending, and a frame step in flight keeps its thread's io_context running.
class Connection final : public std::enable_shared_from_this<Connection>,
                         public ManagedConnection,
                         private FrameTarget,
                         public ConnectionDeadlines::Owner,
                         private ReceiveBuffer::Evicted {
 public:
  // `stream`: the client's, ready for frames. `client`: whom it serves,
  // with its place under the limits; `counts`: its metrics since the
  // accept. `inbox`: that of the thread that runs the socket's io_context.
  // `services` and `inbox` must outlive the connection.
  Connection(std::unique_ptr<ClientStream> stream, ConnectionClient client,
             ConnectionCounts counts, const ConnectionServices& services,
             CompletionInbox& inbox);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Starts reading; with `trace`, records the connect first (otherwise at
  // the first byte: a balancer's own checks leave no trace). Call once.
  void Start(bool trace);
  void Close() override;

 private:
  enum class State { kFrames, kInputEnded, kClosed };
  // What StartFrameStep did: nothing (no frame, or a failure that waits for
  // its retry: read on); handed the step on or continued the connection
  // itself; or answered the frame at once (examine the buffer again).
  enum class StepStart { kNone, kHandled, kAnswered };

  bool Trace();
  // The stages of reading.
  void WaitReadable();
  void ReadDone(ClientStream::Io io, std::string_view bytes,
                const std::string& error);
  void Receive(std::string_view bytes);
  void Examine();
  StepStart StartFrameStep();
  void SubmitFrameStep();
  void FinishFrameStep(const ArchiveOutcome& outcome);
  bool CompleteFrameStep(const ArchiveOutcome& outcome);
  void ContinueReading();
  void EndIfAnswered();
  // ConnectionDeadlines::Owner: a failed step's retry, ReceiveTimeout.
  void RetryDue() override;
  void ReceiveTimeoutDue() override;
  void BufferEvicted() override;
  void CloseOverBudget();
  // FrameTarget: a frame step carried out here.
  void WriteEntries(std::span<const EventLog::Entry> entries) override;
  void RemoveLeading(std::size_t bytes) override;
  void QueueReply(std::string_view reply) override;
  void ReportFailure(const EntryKind& kind, std::string_view text) override;
  // Replies.
  void SendQueued();
  void Written(const std::string& error);
  void Shutdown();

  const ConnectionServices& services_;
  CompletionInbox& inbox_;
  std::unique_ptr<ClientStream> stream_;  // owns the socket
  ConnectionClient client_;
  ConnectionEntries entries_;  // reads client_
  ConnectionCounts counts_;
  State state_ = State::kFrames;
  ReceiveBuffer buffer_;
  ReplyQueue replies_;
  TraceRecord trace_;
  // The frame step whose archive files are being written.
  std::unique_ptr<FramePlan> step_;
  ConnectionDeadlines deadlines_;
};

}  // namespace kvx

#endif  // KVX_SERVER_CONNECTION_H_
