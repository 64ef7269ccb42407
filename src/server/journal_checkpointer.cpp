/*
 * Runs the journal's checkpoint thread. Each poll, or sooner when woken, it makes the next segment
 * ready and, when Due says so, syncs the archive file system and records a checkpoint. The archive
 * thread reports progress through Created, and Urge and HoldMoved make the next look act. Stop
 * joins the thread before its own last CheckpointNow, so the last_* fields and failing_ are never
 * used by two threads at once.
 */
#include "server/journal_checkpointer.h"

#include <chrono>
#include <exception>

#include "core/event_log.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/thread_name.h"
#include "server/journal.h"
#include "server/server_texts.h"

namespace kvx {

// Both positions start at the journal's opened checkpoint, so nothing is due until Created passes
// it. last_filled_ starts at the current count, so segments filled before the start do not count
// as a fill.
JournalCheckpointer::JournalCheckpointer(Journal& journal, FileSystem& files,
                                         std::string archive_directory,
                                         const Clock& clock, EventLog& events)
    : journal_(journal),
      files_(files),
      archive_directory_(std::move(archive_directory)),
      clock_(clock),
      events_(events),
      created_(journal.checkpoint_sequence()),
      last_through_(journal.checkpoint_sequence()),
      last_filled_(journal.segments_filled()),
      last_tick_(clock.TickCount()) {}

JournalCheckpointer::~JournalCheckpointer() { Stop(); }

void JournalCheckpointer::Start() {
  thread_ = std::thread([this] { Run(); });
}

void JournalCheckpointer::Stop() {
  {
    MutexLock lock(mutex_);
    // A second Stop returns here, which makes Stop idempotent. A Stop without Start still makes
    // the final checkpoint below.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.SignalAll();
  if (thread_.joinable()) thread_.join();
  // This runs after the join, so it never races the thread over last_through_ and failing_.
  CheckpointNow();
}

void JournalCheckpointer::Created(std::uint64_t sequence) {
  created_.store(sequence);
  const std::uint64_t bytes = journal_.bytes_on_disk();
  if (bytes > max_bytes_.load()) max_bytes_.store(bytes);
  // A segment filled: the thread looks now rather than at its next poll.
  const std::uint64_t filled = journal_.segments_filled();
  // Only a change in the fill count wakes the thread; other records wait for the poll.
  if (filled != filled_signalled_) {
    filled_signalled_ = filled;
    wake_.SignalAll();
  }
}

void JournalCheckpointer::Urge() {
  urged_.store(true);
  wake_.SignalAll();
}

void JournalCheckpointer::Run() {
  SetThreadName("kvx-checkpoint");
  for (;;) {
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      // Created, Urge and Stop can end the wait early. stopping_ is checked again after the wait,
      // so a Stop during it never leads to one more Maintain.
      clock_.WaitTicks(wake_, mutex_, journal_.options().checkpoint_poll_ms);
      if (stopping_) return;
    }
    Maintain();
  }
}

void JournalCheckpointer::Maintain() {
  try {
    // A failure here is reported but does not skip the checkpoint, and the checkpoint is what
    // frees segments for the next try.
    if (!journal_.next_ready()) journal_.PrepareNext();
  } catch (const std::exception& e) {
    Failed(e);
  }
  if (Due(clock_.TickCount())) CheckpointNow();
}

bool JournalCheckpointer::Due(std::uint32_t now) const {
  if (created_.load() <= last_through_) return hold_moved_.load();
  // Unsigned subtraction survives the tick counter wrapping: with last_tick_ at 4294967040 and now
  // at 256, since is 512.
  const std::uint32_t since = now - last_tick_;
  if (urged_.load()) return true;
  const JournalOptions& options = journal_.options();
  // When a segment filled since the last checkpoint, the shorter spacing applies (1000 ms by
  // default) rather than the interval (5000).
  if (journal_.segments_filled() != last_filled_) {
    return since >= options.checkpoint_spacing_ms;
  }
  return since >= options.checkpoint_interval_ms;
}

bool JournalCheckpointer::CheckpointNow() {
  // Read before the sync: every file of these records is on disk by then.
  const std::uint64_t through = created_.load();
  const std::uint64_t filled = journal_.segments_filled();
  // This is reset even when nothing is written, so the interval is measured from this look.
  last_tick_ = clock_.TickCount();
  urged_.store(false);
  const bool hold_moved = hold_moved_.exchange(false);
  if (through <= last_through_ && !hold_moved) return true;
  const std::chrono::nanoseconds start = clock_.Monotonic();
  try {
    files_.SyncFileSystem(archive_directory_);
    journal_.Checkpoint(through);
  } catch (const std::exception& e) {
    Failed(e);
    return false;
  }
  const auto us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(clock_.Monotonic() -
                                                            start)
          .count());
  checkpoints_.fetch_add(1);
  total_us_.fetch_add(us);
  if (us > max_us_.load()) max_us_.store(us);
  // Only a successful checkpoint advances these; after a failure, the next look tries the same
  // range again.
  last_through_ = through;
  last_filled_ = filled;
  if (failing_) {
    failing_ = false;
    events_.WriteEventLog(JournalCheckpointRestoredText(),
                          EventType::kInformation, kJournalCheckpointRestored);
  }
  return true;
}

void JournalCheckpointer::Failed(const std::exception& e) {
  if (failing_) return;
  failing_ = true;
  events_.WriteEventLog(JournalCheckpointFailedText(e.what()),
                        EventType::kError, kJournalCheckpointFailed);
}

double JournalCheckpointer::mean_ms() const {
  const std::uint64_t n = checkpoints_.load();
  // For example, three checkpoints totalling 4500 us give 1.5 ms.
  return n == 0 ? 0.0 : total_us_.load() / 1000.0 / static_cast<double>(n);
}

}  // namespace kvx
