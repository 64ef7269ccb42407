// The archive files of frames written through the journal (ArchiveSync).
#ifndef KVX_SERVER_ARCHIVE_JOURNAL_H_
#define KVX_SERVER_ARCHIVE_JOURNAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/archive_request.h"
#include "server/journal.h"

namespace kvx {

class Clock;
class EventLog;
class FileSystem;
class JournalCheckpointer;
class JournalFeed;
class MessageArchive;

// The journal's figures for the operator.
struct JournalFigures {
  std::uint64_t commits = 0;      // group flushes
  std::uint64_t checkpoints = 0;  // made by the checkpoint thread
  double checkpoint_mean_ms = 0;
  double checkpoint_max_ms = 0;
  std::uint64_t max_bytes = 0;  // the journal's largest size on disk
};

// DESIGN: with ArchiveSync a frame is answered once its journal record is
// on stable storage; its archive files follow without a sync of their own
// and are made durable by the next checkpoint. For each group of frames
// the archive thread (WriteGroup):
//
//   reserve names --> append records --> flush (one fdatasync) -->
//   create the files (exclusive, whole, unsynced) --> outcomes
//
// A flush that fails is handled by the journal (one rewrite to a fresh
// segment); when that fails too, or the journal is full, the group writes
// no file and its frames wait, retried like a full disk. A frame whose
// files cannot be created after its record is durable is cancelled by a
// record flushed before its outcome: a name taken meanwhile by another
// process goes through another round with new names; a refused "TCP_DIV_"
// file leaves a raw-only record (the frame is answered NAK); any other
// failure leaves nothing and the frame waits. So no archive file is ever
// written twice for one frame. One writer at a time (the archive thread,
// or a connection thread in its place: ArchiveWriter::WriteIfIdle), after
// Start; `archive`, `files`, `clock` and `events` must outlive it.
class ArchiveJournal {
 public:
  struct Item {
    const ArchiveRequest* request;
    ArchiveOutcome* outcome;
  };

  ArchiveJournal(MessageArchive& archive, FileSystem& files, const Clock& clock,
                 EventLog& events, JournalOptions options,
                 std::string archive_directory);
  ArchiveJournal(const ArchiveJournal&) = delete;
  ArchiveJournal& operator=(const ArchiveJournal&) = delete;
  // Stop().
  ~ArchiveJournal();

  // Opens the journal and recovers the archive (one information entry, a
  // warning for each frame moved). Throws KvxError when the journal cannot
  // be used.
  void Recover();
  // Recover(), then starts the checkpoint thread.
  void Start();
  // Ends the checkpoint thread after a last checkpoint. Idempotent.
  void Stop();

  // Writes the files of a group of frames and sets every outcome.
  void WriteGroup(std::vector<Item>& items);
  // After WriteGroup: hands the group to the feed, then `deliver` sends
  // its outcomes out, at once or, when the feed is replicated, once the
  // feed has forwarded the group (on the feed's thread; groups in their
  // order). A group the feed never forwarded (it stopped) is not answered:
  // its outcomes fail. The items must stay valid until `deliver` ran.
  void FeedGroup(std::vector<Item> items, std::function<void()> deliver);

  // Every settled record goes to `feed` from now on; null: none. `feed`
  // must outlive the writer's use of the journal. Set before the first
  // frame comes.
  void SetFeed(JournalFeed* feed) { feed_ = feed; }
  // The groups' outcomes wait for the feed (StreamAck replicated).
  bool OutcomesWait() const;
  JournalFigures Figures() const;
  Journal& journal() { return journal_; }
  // The checkpoint thread's object; exists after Recover.
  JournalCheckpointer& checkpointer() { return *checkpointer_; }

 private:
  struct Pending;
  std::vector<Pending> WriteRound(std::vector<Pending>& round,
                                  std::vector<JournalRecord>& cancels,
                                  bool last);
  bool Commit(std::vector<JournalRecord>& records, std::vector<Pending>& round);
  void Create(std::vector<Pending>& round, std::uint64_t first_sequence,
              std::vector<JournalRecord>& cancels, std::vector<Pending>& again,
              bool last);
  void CommitCancels(std::vector<JournalRecord>& cancels);
  void FailRound(std::vector<Pending>& round, const std::string& error);
  void FlushFailed(const std::string& reason, bool rewritten);
  void Flushed();

  MessageArchive& archive_;
  FileSystem& files_;
  const Clock& clock_;
  EventLog& events_;
  Journal journal_;
  const std::string archive_directory_;
  const std::uint64_t max_mb_;
  std::unique_ptr<JournalCheckpointer> checkpointer_;
  // The writer's: a flush failure or a full journal was reported.
  bool flush_failing_ = false;
  bool full_ = false;
  JournalFeed* feed_ = nullptr;
};

}  // namespace kvx

#endif  // KVX_SERVER_ARCHIVE_JOURNAL_H_
