/*
 * Turns texts into event entries and hands them to the sink, then to the observer when one was
 * given; the sink always comes first.
 */
#include "core/event_log.h"

#include <vector>

#include "core/core_texts.h"

namespace kvx {

std::string LimitEntryText(std::string_view text) {
  // A 70000-byte text keeps its first 65536 bytes followed by " ... (ingekort; volledige lengte
  // 70000 bytes)"; a text of exactly 65536 bytes stays whole.
  if (text.size() <= kEntryTextLimit) return std::string(text);
  std::string cut(text.substr(0, kEntryTextLimit));
  cut += kCutNote;
  cut += std::to_string(text.size());
  cut += kCutNoteEnd;
  return cut;
}

void EventLog::WriteEventLog(std::string_view text, EventType type,
                             const EntryKind& kind) {
  sink_.Report(EventEntry{kServiceName, type, 1, 0, text, &kind});
  Record(type, text, kind);
}

void EventLog::WriteEventLogs(std::span<const Entry> entries) {
  // The batch holds views into the entries' texts, valid for the ReportAll call; each entry is
  // recorded only after the whole batch went to the sink.
  std::vector<EventEntry> batch;
  batch.reserve(entries.size());
  for (const auto& e : entries) {
    batch.push_back(EventEntry{kServiceName, e.type, 1, 0, e.text, e.kind});
  }
  sink_.ReportAll(batch);
  for (const auto& e : entries) Record(e.type, e.text, *e.kind);
}

void EventLog::Record(EventType type, std::string_view text,
                      const EntryKind& kind) {
  if (recorder_) recorder_->Record(type, text, kind);
}

void WriteHostEvent(EventSink& sink, std::string_view text,
                    const EntryKind& kind) {
  sink.Report(EventEntry{kServiceName, EventType::kError, 0, 0, text, &kind});
}

void WriteApplicationEvent(EventSink& sink, std::string_view text,
                           const EntryKind& kind) {
  sink.Report(EventEntry{kProgramName, EventType::kError, 0, 0, text, &kind});
}

}  // namespace kvx
