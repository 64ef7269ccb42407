// The archive journal: a write-ahead log of frame steps in segment files of
// a fixed size, flushed once per group of frames.
#ifndef KVX_SERVER_JOURNAL_H_
#define KVX_SERVER_JOURNAL_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/mutex.h"
#include "server/journal_format.h"

namespace kvx {

class JournalReader;

// A segment open for writing: its file and where the next record goes.
struct OpenSegment {
  std::uint64_t number = 0;
  std::unique_ptr<RandomAccessFile> file;
  std::uint64_t offset = kSegmentHeaderSize;
};

// A segment holds any one record: a frame step takes at most the receive
// buffer's limit (16 MiB) and one read, its decoded message three quarters
// of that, together less than 29 MiB.
inline constexpr std::uint64_t kJournalSegmentBytes = 32ull << 20;
inline constexpr std::uint64_t kDefaultJournalBytes = 1024ull << 20;

struct JournalOptions {
  std::string directory;  // KvxTCPIP/Journal
  std::uint64_t segment_bytes = kJournalSegmentBytes;
  // The segment files together, spares included; at least two segments.
  std::uint64_t max_bytes = kDefaultJournalBytes;
  // Retired segments kept for reuse beyond this many are deleted.
  std::size_t spare_segments = 2;
  // The checkpoint thread: how often it looks at the journal, and the
  // spacing of its checkpoints: after a segment filled, at least
  // checkpoint_spacing_ms apart; without, every checkpoint_interval_ms
  // while records came in.
  std::uint32_t checkpoint_poll_ms = 1000;
  std::uint32_t checkpoint_spacing_ms = 1000;
  std::uint32_t checkpoint_interval_ms = 5000;
  // Each group is flushed (fdatasync) before its outcomes go out. Off (the
  // stream feed without ArchiveSync): the records reach the disk with the
  // page cache's write-back and the checkpoints.
  bool flush_groups = true;
  // Consumers that follow the records (the stream feed). Opened without a
  // hold of one of them (a run killed before its first checkpoint, the
  // first start with the feed), the journal holds the records after the
  // checkpoint for it, so that the checkpoint of the recovery that follows
  // does not retire records the consumer has not had.
  std::vector<std::string> consumers;
};

// The journal's size limit from the MaxJournalMB setting, in MiB as the
// number rule read it; below 1: kDefaultJournalBytes.
std::uint64_t JournalMaxBytes(std::int32_t setting_mb);

// No segment can be made ready within max_bytes: the segments hold records
// that no checkpoint has passed yet (or that a consumer holds).
class JournalFull : public KvxError {
 public:
  using KvxError::KvxError;
};

// DESIGN: records are appended to the current segment, a file pre-written
// to its full size when it was made, so that writing a record changes no
// metadata and its flush is one fdatasync of data blocks. Each segment
// carries its number in its header and in every record's checksum; a
// recycled segment's old records never pass for new ones. A group of
// records is made durable by Commit. A flush that fails is never repeated
// on the same data (the kernel may have dropped the dirty pages and report
// the next flush as clean): the group's segments are abandoned and the
// group written again to a fresh segment. When that fails too, the group's
// records are cancelled by records at the start of the next group. Every
// run begins a fresh segment, so nothing is ever written behind a torn
// tail. The next segment is made ready ahead of use (PrepareNext, on the
// checkpoint thread). A checkpoint states up to which record the archive
// files are on stable storage; segments wholly before it (and before every
// consumer's hold) become spares for reuse.
//
// For a consumer that forwards the frames (JournalReader from a position):
// a frame record stands for an answered frame unless a cancel names it, and
// kMoved changes the names recovery gave its files. The archive writer
// flushes the cancels of a group before that group's outcomes go out, so
// every record up to durable_sequence() is settled once its group is done;
// Hold keeps what the consumer has not acknowledged from being retired.
//
// Thread-safety: Open first, alone. Then Append and Commit on one thread
// (the archive thread); PrepareNext and Checkpoint on one thread at a time
// (the checkpoint thread); Hold, Release and the figures on any thread.
class Journal {
 public:
  Journal(FileSystem& files, JournalOptions options);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Reads the checkpoint and the segments and finds where the records end;
  // this run's records go to a fresh segment. Creates the directory (its
  // parent must exist). Throws KvxError.
  void Open();
  const JournalOptions& options() const { return options_; }
  // The checkpoint found by Open (all zero when there was none).
  const JournalCheckpoint& opened() const { return opened_; }
  // The sequence number of the last record found by Open (0: none).
  std::uint64_t opened_last() const { return opened_last_; }
  // A reader of the records from sequence number `from` on, from the
  // segments Open did not find retired.
  std::unique_ptr<JournalReader> ReadFrom(std::uint64_t from) const;

  // Appends the records, setting their sequence numbers, after the cancels
  // that a failed group left (see Commit). Written, not yet durable. Throws
  // JournalFull when no segment is free, KvxError when a record is larger
  // than a segment or a write fails; the records appended since the last
  // Commit are then cancelled at the next Append.
  void Append(std::vector<JournalRecord>& records);

  struct CommitResult {
    bool rewritten = false;   // the first flush failed; the group was
    std::string first_error;  // written again to a fresh segment
  };
  // Makes every record appended so far durable. Throws KvxError when the
  // flush of the fresh segment fails too; the group's records are then
  // cancelled at the next Append.
  CommitResult Commit();

  // Makes the next segment ready when none is: a spare renamed, or a new
  // file written in full; header and name made durable. False when the
  // journal is full. Throws KvxError.
  bool PrepareNext();
  // At start, on the archive thread before its first Append: takes the
  // segment this run writes to and makes the one after it ready, so that
  // no segment is written in full (32 MiB) beside the first frames'
  // flushes. Leaves what the journal has no room for to the first Append
  // and the checkpoint thread. Throws KvxError.
  void MakeReady();
  // Records durably that the archive files of every record up to `through`
  // are on stable storage, and retires the segments wholly before it and
  // before every hold. Throws KvxError.
  void Checkpoint(std::uint64_t through);

  // While set, segments are made beyond max_bytes: recovery's few records
  // must not wait for a checkpoint, which needs recovery done.
  void SetUnbounded(bool unbounded);

  // A consumer's claim: no checkpoint retires a record from `from` on.
  // Kept in the checkpoints, so it holds across restarts until Release.
  void Hold(const std::string& consumer, std::uint64_t from);
  void Release(const std::string& consumer);

  // Figures, from any thread.
  std::uint64_t durable_sequence() const { return durable_.load(); }
  std::uint64_t commits() const { return commits_.load(); }
  std::uint64_t segments_filled() const { return filled_.load(); }
  std::uint64_t checkpoint_sequence() const { return checkpointed_.load(); }
  // Bytes of segment files on disk: in use, ready and spare.
  std::uint64_t bytes_on_disk() const;
  bool next_ready() const;

 private:
  struct Segment {
    std::optional<std::uint64_t> last;  // its highest sequence number
  };

  void ReadExisting();
  JournalCheckpoint NextCheckpoint(std::uint64_t through) EXCLUDES(mutex_);
  std::vector<std::uint64_t> Retire(std::uint64_t first_segment)
      EXCLUDES(mutex_);
  std::vector<JournalRecord> CarriedCancels() const;
  std::size_t max_segments() const;
  void TakeNext();
  void PrepareFile(std::uint64_t number, std::uint64_t& at, bool spare);
  void Place(std::size_t first);
  void SyncDirty();
  void Rewrite();
  void Forget();
  void Committed();

  FileSystem& files_;
  const JournalOptions options_;
  JournalCheckpoint opened_;
  std::uint64_t opened_last_ = 0;

  // The writer's, one thread at a time (and Open).
  std::uint64_t next_sequence_ = 1;
  std::shared_ptr<OpenSegment> current_;  // null: the next Append takes one
  std::vector<std::shared_ptr<OpenSegment>> dirty_;  // written, unflushed
  // The group not yet durable: each record as written, and its head
  // (type, sequence number, target).
  std::vector<std::string> group_bytes_;
  std::vector<std::uint64_t> group_bound_;  // segment of each checksum
  std::vector<JournalRecord> group_heads_;
  // To cancel at the next Append: the records never flushed (always the
  // ones after the last flushed one), and the targets of cancels among them
  // that are older.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> carry_range_;
  std::vector<std::uint64_t> carry_targets_;

  mutable Mutex mutex_;
  CondVar prepared_;
  std::map<std::uint64_t, Segment> segments_ GUARDED_BY(mutex_);
  std::vector<std::uint64_t> spares_ GUARDED_BY(mutex_);
  std::optional<std::uint64_t> ready_ GUARDED_BY(mutex_);
  bool preparing_ GUARDED_BY(mutex_) = false;
  std::uint64_t last_number_ GUARDED_BY(mutex_) = 0;
  std::uint64_t current_number_ GUARDED_BY(mutex_) = 0;
  std::uint64_t first_segment_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, std::uint64_t> holds_ GUARDED_BY(mutex_);
  bool unbounded_ GUARDED_BY(mutex_) = false;

  std::atomic<std::uint64_t> durable_{0};
  std::atomic<std::uint64_t> commits_{0};
  std::atomic<std::uint64_t> filled_{0};
  std::atomic<std::uint64_t> checkpointed_{0};
};

}  // namespace kvx

#endif  // KVX_SERVER_JOURNAL_H_
