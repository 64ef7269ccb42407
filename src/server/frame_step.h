// The frame step as two pure functions around the archive write: what the
// first frame of a receive buffer asks for (files, entries, reply), and what
// follows once the archive has written or failed.
//
//   receive buffer --PlanFrameStep--> FramePlan --archive.raw/decoded-->
//   archive thread --ArchiveOutcome--> ResolveFrameStep --> FrameResult
//   (entries, reply, bytes to remove, or a failure to retry)
//
// Neither touches a socket, a file or the event log; ApplyFrameResult
// carries out the result on its target in the designed order: entries, then
// the reply, with the frame removed before the reply (after it for COM).
#ifndef KVX_SERVER_FRAME_STEP_H_
#define KVX_SERVER_FRAME_STEP_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_log.h"
#include "server/archive_request.h"

namespace kvx {

struct Settings;

enum class ReplyKind { kInf, kAck, kNak };

// What one frame step asks for, made before its archive files are written.
struct FramePlan {
  // The files: `archive.raw` is what the step takes (the leading bytes and
  // the frame), never the frames queued behind it.
  ArchiveRequest archive;
  // The information entry of every unpack of the step, in order: three for
  // a COM message, four with archiving on, one for any other type.
  std::vector<EventLog::Entry> entries;
  bool com = false;  // type COM: a failed decoded file keeps the frame
  ReplyKind kind = ReplyKind::kNak;
  std::string reply;      // the reply frame, or the NAK byte
  std::size_t taken = 0;  // leading bytes of the buffer the step takes
};

// What the connection does with a frame step once its files are written.
struct FrameResult {
  std::vector<EventLog::Entry> entries;  // written first, in order
  // Succeeded: the reply to write (`kind` of it), and the leading bytes to
  // remove before it (`remove_before`) or, for COM, after it is queued
  // (`remove_after`), so that a reply that cannot be written keeps a COM
  // frame for a later step.
  std::string reply;
  ReplyKind kind = ReplyKind::kNak;
  std::size_t remove_before = 0;
  std::size_t remove_after = 0;
  // Failed: "Ontvanger: " and the error, and its kind. No reply, nothing
  // removed: the frame stays for a retry (the entries, when there are any,
  // still come first).
  std::string failure;
  const EntryKind* failure_kind = nullptr;
  bool failed() const { return failure_kind != nullptr; }
  void Fail(const EntryKind& kind, std::string text) {
    failure_kind = &kind;
    failure = std::move(text);
  }
};

// The step of the first frame in `buffer`. REQUIRES: the buffer holds a
// frame (a SOH and an EOT after it).
FramePlan PlanFrameStep(std::string_view buffer, const Settings& settings);

// The rest of the step with the archive's outcome. A failed raw file ends
// the step before its unpacks (no entries); a failed "TCP_COM_" file keeps
// the frame after the unpack entries; a failed "TCP_DIV_" file refuses the
// frame with "Verwerking: " and NAK.
FrameResult ResolveFrameStep(FramePlan plan, const ArchiveOutcome& outcome);

// What a frame step's result is carried out on: the connection, or the
// plain stand-ins of the tests and the fuzzer.
class FrameTarget {
 public:
  // The step's entries, in order.
  virtual void WriteEntries(std::span<const EventLog::Entry> entries) = 0;
  // Takes the leading `bytes` off the receive buffer.
  virtual void RemoveLeading(std::size_t bytes) = 0;
  // Queues the reply for the client. A throw fails the step.
  virtual void QueueReply(std::string_view reply) = 0;
  // The failure of a step that keeps its frame for a retry.
  virtual void ReportFailure(const EntryKind& kind, std::string_view text) = 0;

 protected:
  ~FrameTarget() = default;
};

// Carries out `result` in the designed order: its entries, then the reply,
// the frame removed before the reply (after it for COM), or the failure.
// A reply that cannot be queued turns the result into the failure
// "Ontvanger: " + its message, so a COM frame stays for a later step.
// Returns whether the step succeeded (`result.failed()` tells the same).
bool ApplyFrameResult(FrameResult& result, FrameTarget& target);

}  // namespace kvx

#endif  // KVX_SERVER_FRAME_STEP_H_
