// The checkpoint thread of the archive journal.
#ifndef KVX_SERVER_JOURNAL_CHECKPOINTER_H_
#define KVX_SERVER_JOURNAL_CHECKPOINTER_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/mutex.h"

namespace kvx {

class Clock;
class EventLog;
class FileSystem;
class Journal;

// DESIGN: off the frame path, one thread keeps the journal's next segment
// ready (so that a full segment is replaced without a wait) and makes the
// checkpoints: it commits the file system of the archive directory (syncfs:
// the data and the names of every archive file written since the last
// checkpoint, together), then records the position durably, which lets the
// journal retire the segments before it. A failure writes one error entry
// until a checkpoint works again; the records stay and the journal fills
// (MaxJournalMB) rather than losing anything. Its timing comes from the
// journal's options. Thread-safe; `journal`,
// `files`, `clock` and `events` must outlive it.
class JournalCheckpointer {
 public:
  JournalCheckpointer(Journal& journal, FileSystem& files,
                      std::string archive_directory, const Clock& clock,
                      EventLog& events);
  JournalCheckpointer(const JournalCheckpointer&) = delete;
  JournalCheckpointer& operator=(const JournalCheckpointer&) = delete;
  // Stop().
  ~JournalCheckpointer();

  void Start();
  // Ends the thread, then makes a last checkpoint. Idempotent.
  void Stop();

  // The archive thread: the files of every record up to `sequence` are
  // created (or given up).
  void Created(std::uint64_t sequence);
  // Asks for a checkpoint and the next segment now (the journal is full).
  void Urge();
  // A consumer's hold moved: the next look makes a checkpoint that records
  // it even when no record came in.
  void HoldMoved() { hold_moved_.store(true); }
  // One checkpoint on the calling thread, when records came in since the
  // last one. False when it failed (the entry is written).
  bool CheckpointNow();

  // Figures of the run.
  std::uint64_t checkpoints() const { return checkpoints_.load(); }
  double mean_ms() const;
  double max_ms() const { return max_us_.load() / 1000.0; }
  std::uint64_t max_journal_bytes() const { return max_bytes_.load(); }

 private:
  void Run();
  void Maintain();
  bool Due(std::uint32_t now) const;
  void Failed(const std::exception& e);

  Journal& journal_;
  FileSystem& files_;
  const std::string archive_directory_;
  const Clock& clock_;
  EventLog& events_;

  std::atomic<std::uint64_t> created_{0};
  std::uint64_t filled_signalled_ = 0;  // the journal's writer only
  // Checkpoint thread (and Stop after it ended).
  std::uint64_t last_through_ = 0;
  std::uint64_t last_filled_ = 0;
  std::uint32_t last_tick_ = 0;
  bool failing_ = false;
  std::atomic<bool> urged_{false};
  std::atomic<bool> hold_moved_{false};

  std::atomic<std::uint64_t> checkpoints_{0};
  std::atomic<std::uint64_t> total_us_{0};
  std::atomic<std::uint64_t> max_us_{0};
  std::atomic<std::uint64_t> max_bytes_{0};

  Mutex mutex_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace kvx

#endif  // KVX_SERVER_JOURNAL_CHECKPOINTER_H_
