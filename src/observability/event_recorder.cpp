/*
 * Counts each event-log entry by type in the metrics and keeps copies in two bounded, newest-first
 * lists under one mutex, which Recent and RecentProblems copy out.
 */
#include "observability/event_recorder.h"

#include "observability/metrics.h"

namespace kvx {

namespace {

// Pushes the entry to the front and drops the oldest once the list exceeds kRecentEntries, so each
// list holds at most 20.
void Keep(std::deque<RecentEntry>& list, const RecentEntry& entry) {
  list.push_front(entry);
  if (list.size() > kRecentEntries) list.pop_back();
}

}  // namespace

void EventRecorder::Record(EventType type, std::string_view text,
                           const EntryKind& kind) noexcept {
  switch (type) {
    case EventType::kError:
      metrics_.events_error.Add();
      break;
    case EventType::kWarning:
      metrics_.events_warning.Add();
      break;
    case EventType::kInformation:
      metrics_.events_information.Add();
      break;
  }
  const bool problem = type != EventType::kInformation;
  // Per-frame information entries are counted but not kept; per-frame warnings and errors still go
  // to the problems list.
  if (kind.per_frame && !problem) return;
  try {
    // The text is cut to kRecentTextLimit bytes: a 1500-byte text keeps 1024 bytes, and cut is
    // true.
    const RecentEntry entry{clock_.Now(), type,
                            std::string(text.substr(0, kRecentTextLimit)),
                            text.size() > kRecentTextLimit};
    MutexLock lock(mutex_);
    if (!kind.per_frame) Keep(recent_, entry);
    if (problem) Keep(problems_, entry);
  } catch (...) {
    // Out of memory: the page misses one entry, the log itself does not.
  }
}

std::vector<RecentEntry> EventRecorder::Recent() const {
  MutexLock lock(mutex_);
  return {recent_.begin(), recent_.end()};
}

std::vector<RecentEntry> EventRecorder::RecentProblems() const {
  MutexLock lock(mutex_);
  return {problems_.begin(), problems_.end()};
}

}  // namespace kvx
