#include "server/frame_step.h"

#include <exception>
#include <utility>

#include "core/cat.h"
#include "core/config.h"
#include "core/frame.h"
#include "core/line_list.h"
#include "core/message_texts.h"
#include "core/settings.h"
#include "server/server_texts.h"

namespace kvx {
namespace {

// The one decode of a step's frame: what PakketUitpakken and PakketVerwerker
// both read. A frame without STX, or one whose markers are hidden behind a
// NUL byte, has no message; the step takes it all the same, so that it never
// stays in the buffer.
UnpackedFrame Unpack(std::string_view frame,
                     std::vector<EventLog::Entry>& entries) {
  UnpackedFrame u;
  try {
    u = UnpackFirstFrame(frame);
  } catch (const std::exception& e) {
    entries.push_back({Cat({kProcessingPrefix, e.what()}), EventType::kError,
                       &kUnpackFailed});
  }
  return u;
}

// The information entry of one unpack of a found frame.
EventLog::Entry ReceivedEntry(const UnpackedFrame& frame,
                              const Settings& settings) {
  return {Cat({kReceivedText, std::to_string(frame.length), ": ",
               settings.FOutputToFile, " ", LimitEntryText(frame.message)}),
          EventType::kInformation, &kFrameReceived};
}

// The decoding half of PakketVerwerker, on the step's one decode: asks for
// the "TCP_DIV_" archive when archiving is on and returns the tag (empty
// when there is none).
std::string PakketVerwerker(UnpackedFrame& unpacked, const Settings& settings,
                            FramePlan& plan) {
  if (unpacked.found != UnpackedFrame::Found::kFrame) return {};
  std::string tag = ExtractMsgTag(unpacked.message);
  if (DecodedArchiveOn(settings)) {
    plan.archive.kind = ArchiveKind::kDiv;
    plan.archive.decoded = std::move(unpacked.message);
  } else if (StreamFeedOn(settings)) {
    // No file, but the stream's message holds what it would hold.
    plan.archive.decoded = std::move(unpacked.message);
  }
  return tag;
}

void SetReply(FramePlan& plan, ReplyKind kind, std::string text) {
  plan.kind = kind;
  plan.reply = kind == ReplyKind::kNak ? std::string(1, NAK) : BuildFrame(text);
  plan.archive.reply = kind == ReplyKind::kInf   ? "INF"
                       : kind == ReplyKind::kAck ? "ACK"
                                                 : "NAK";
}

}  // namespace

// The step takes the buffer's first frame with the bytes before it, and
// nothing else: the raw archive holds those bytes, the unpacks read only
// them, and the frames queued behind wait for steps of their own. The frame
// is decoded once; every further unpack of the design finds the same frame
// and holds the same entry, so the entry is repeated, not decoded again.
FramePlan PlanFrameStep(std::string_view buffer, const Settings& settings) {
  FramePlan plan;
  plan.taken = FrameEnd(buffer);
  const std::string_view frame = buffer.substr(0, plan.taken);
  plan.archive.raw = frame;
  UnpackedFrame unpacked = Unpack(frame, plan.entries);
  const bool found = unpacked.found == UnpackedFrame::Found::kFrame;
  if (found) plan.archive.type = ExtractMsgType(unpacked.message);
  if (!found || plan.archive.type != "COM") {
    if (found) plan.entries.push_back(ReceivedEntry(unpacked, settings));
    const std::string tag = PakketVerwerker(unpacked, settings, plan);
    plan.archive.tag = tag;
    SetReply(plan, tag.empty() ? ReplyKind::kNak : ReplyKind::kAck,
             tag.empty() ? std::string() : AckReply(tag, settings));
    return plan;
  }
  plan.com = true;
  const EventLog::Entry entry = ReceivedEntry(unpacked, settings);
  plan.entries.assign(DecodedArchiveOn(settings) ? 4 : 3, entry);
  std::string& message = unpacked.message;
  const std::string tag = ExtractMsgTag(message);
  plan.archive.tag = tag;
  const std::string lines = LineListText(message);
  SetReply(plan, tag.empty() ? ReplyKind::kNak : ReplyKind::kInf,
           tag.empty() ? std::string()
                       : InfReply(tag, settings.FVersie,
                                  ReadXMLTagText(lines, "Ontvanger"),
                                  ReadXMLTagText(lines, "Verzender")));
  if (DecodedArchiveOn(settings)) {
    plan.archive.kind = ArchiveKind::kCom;
    plan.archive.decoded = std::move(message);
  } else if (StreamFeedOn(settings)) {
    plan.archive.decoded = std::move(message);
  }
  return plan;
}

FrameResult ResolveFrameStep(FramePlan plan, const ArchiveOutcome& outcome) {
  FrameResult result;
  using Failed = ArchiveOutcome::Failed;
  if (outcome.failed == Failed::kRaw) {
    // The step ended before its first unpack: no entries of it.
    result.Fail(kArchiveWriteFailed, Cat({kReceiverPrefix, outcome.error}));
    return result;
  }
  result.entries = std::move(plan.entries);
  if (outcome.failed == Failed::kDecoded) {
    if (plan.com) {
      result.Fail(kArchiveWriteFailed, Cat({kReceiverPrefix, outcome.error}));
      return result;
    }
    // PakketVerwerker could not archive the message: it refuses the frame.
    // The frames queued behind it are not touched; each gets its own step.
    result.entries.push_back({Cat({kProcessingPrefix, outcome.error}),
                              EventType::kError, &kDecodedArchiveFailed});
    plan.kind = ReplyKind::kNak;
    plan.reply.assign(1, NAK);
  }
  result.kind = plan.kind;
  result.reply = std::move(plan.reply);
  (plan.com ? result.remove_after : result.remove_before) = plan.taken;
  return result;
}

bool ApplyFrameResult(FrameResult& result, FrameTarget& target) {
  if (!result.entries.empty()) target.WriteEntries(result.entries);
  if (!result.failed()) {
    target.RemoveLeading(result.remove_before);
    try {
      target.QueueReply(result.reply);
      target.RemoveLeading(result.remove_after);
    } catch (const std::exception& e) {
      result.Fail(kFrameStepFailed, Cat({kReceiverPrefix, e.what()}));
    }
  }
  if (result.failed())
    target.ReportFailure(*result.failure_kind, result.failure);
  return !result.failed();
}

}  // namespace kvx
