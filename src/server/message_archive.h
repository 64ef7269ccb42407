// The archive files of received frames: the raw receive buffer and, when
// archiving is on, the decoded messages, numbered by one shared counter.
#ifndef KVX_SERVER_MESSAGE_ARCHIVE_H_
#define KVX_SERVER_MESSAGE_ARCHIVE_H_

#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "platform/mutex.h"
#include "platform/worker_progress.h"
#include "server/archive_request.h"

namespace kvx {

class ArchiveJournal;
class Clock;
class FileSystem;
class SyncBatch;
struct Metrics;
struct Settings;

// Owns FFileCounter, shared by every connection. Thread-safe: the files of
// one request are written, and the counter read or advanced, under
// FArchiveLock, so that the raw and decoded files of one frame carry the
// same number whoever else writes. Counts in `metrics` every archive file
// that it creates and leaves in place (archive_files_written). `settings`,
// `files`, `clock` and `metrics` must outlive it.
//
// DESIGN: no archive file is ever replaced. Files are created exclusively
// and appear whole (FileSystem::CreateNew). When a name of the frame's
// number is taken (raw or decoded; by an earlier frame, an earlier run or
// another process), both files move on to the next number and the counter
// goes on from there. Numbers walk 1..10000 round from the counter; once
// every one of them was found taken within one stamp, the stamp's further
// files are numbered from 10001 up. Without collisions the numbering is
// the counter's exactly.
class MessageArchive {
 public:
  MessageArchive(const Settings& settings, FileSystem& files, Clock& clock,
                 Metrics& metrics);
  MessageArchive(const MessageArchive&) = delete;
  MessageArchive& operator=(const MessageArchive&) = delete;

  // True when FArchiveSync is set: frames wait for the sync of their files.
  bool SyncRequested() const;

  // The number the next archive file carries when its name is free.
  int FileCounter();
  // REQUIRES: kFirstFileNumber <= counter <= kLastFileNumber.
  void SetFileCounter(int counter);

  // Writes the raw buffer as one line ("TCP_COMx_<stamp>_<n>.TXT") whatever
  // CR, LF or NUL bytes it holds; then, when the request has a kind, the
  // line-list text of the message ("TCP_COM_" or "TCP_DIV_", ".XML") with
  // the same stamp and number. A raw-only request leaves the counter at
  // the number used; a decoded file advances it past that number (10000
  // wraps to 1). Stops at the first file that cannot be written ("Cannot
  // create file ..."), leaving the counter; a raw file written before a
  // decoded file that cannot be is removed again, so a failed write leaves
  // nothing. With `batch` the files stay in it for the caller's sync. Never
  // throws.
  ArchiveOutcome Write(const ArchiveRequest& request,
                       SyncBatch* batch = nullptr);

  // The journaled way of writing (ArchiveSync): the names are chosen and
  // recorded first, the files created afterwards.
  //
  // Chooses the names Write would write under, without creating anything:
  // a name that an earlier reservation of this stamp holds is taken, and in
  // the run's first second, or after a name was found taken, one that
  // exists; the counter moves as Write moves it.
  ArchiveNames Reserve(const ArchiveRequest& request);
  // Creates the files of a reservation, exclusively and whole, without
  // syncing them, and forgets the reservation. kNone, or the file that
  // failed (kDecoded: a COM frame's raw file is taken back, so that its
  // retry writes one pair; another kind keeps it, as its frame is refused).
  // `taken` tells that a name was found taken by a file it did not see when
  // reserving; nothing is left then, and the names stay reserved (taken).
  // Never throws.
  ArchiveOutcome CreateReserved(const ArchiveRequest& request,
                                const ArchiveNames& names, bool& taken);
  // Forgets a reservation whose files are not to be written.
  void Release(const ArchiveNames& names);
  // The counter's state, to go back to when reserved names are given up.
  struct Mark {
    int counter = kFirstFileNumber;
    std::string stamp;
    int passed = 0;
    int above = kLastFileNumber + 1;
  };
  Mark Position();
  void Rewind(const Mark& mark);

  FileSystem& files() const { return files_; }
  // The archive's counters: its writer counts failed frames there, its
  // journal the files it keeps or restores.
  Metrics& metrics() const { return metrics_; }

 private:
  // The number to try next for `stamp`; moves past a taken one with Skip.
  int NextNumber(const std::string& stamp) REQUIRES(FArchiveLock);
  void Skip(int number) REQUIRES(FArchiveLock);
  // A name Reserve may not give (see there).
  bool Taken(const std::string& name) REQUIRES(FArchiveLock);
  std::string FileName(std::string_view prefix, const std::string& stamp,
                       int number, std::string_view extension) const;

  const Settings& settings_;
  FileSystem& files_;
  Clock& clock_;
  Metrics& metrics_;
  Mutex FArchiveLock;
  int FFileCounter GUARDED_BY(FArchiveLock) = kFirstFileNumber;
  std::string stamp_ GUARDED_BY(FArchiveLock);
  // In-range numbers passed in stamp_ (taken or used); at 10000 every one
  // is taken and above_ is used.
  int passed_ GUARDED_BY(FArchiveLock) = 0;
  int above_ GUARDED_BY(FArchiveLock) = kLastFileNumber + 1;
  // The journaled way (Reserve): the names reserved within stamp_, and
  // whether the directory is probed for taken names.
  std::set<std::string> reserved_ GUARDED_BY(FArchiveLock);
  bool probe_ GUARDED_BY(FArchiveLock) = true;
};

// DESIGN: one thread writes the archive files of every connection, in the
// order the frame steps hand them over. A connection thread does not wait
// for the file system: it goes on reading, unpacking and answering its other
// connections while the files of earlier frames are written, and the writer
// goes from one frame's files to the next without a hand-over of the
// archive between threads. Without ArchiveSync the outcomes are handed out
// in groups of up to 16 frames (at once for a frame written alone), so that
// a waiting connection thread is woken once per group, not once per frame.
// With ArchiveSync the writer commits in groups:
// it writes the files of everything queued, syncs their data and then
// their directories once, and only then hands out the outcomes, so that
// no frame is answered before its files are on stable storage and the
// connections share the cost of the syncs. Every outcome it hands out, or
// returns from WriteIfIdle, that failed counts once in archive_failures.
// Thread-safe. `archive` must outlive it.
class ArchiveWriter {
 public:
  // Called on the writer thread (on the stream feed's when the outcomes
  // wait for a replicated stream) with the outcome of one request; must not
  // block for long, and what it throws is dropped.
  using Done = std::function<void(ArchiveOutcome)>;

  explicit ArchiveWriter(MessageArchive& archive);
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  // Writes every request submitted so far, then ends the thread.
  ~ArchiveWriter();

  // Queues the request; `done` follows once its files are written or have
  // failed.
  void Submit(ArchiveRequest request, Done done);
  // Writes the request's files on the calling thread, and returns their
  // outcome, when the writer has nothing queued and nothing in hand and
  // ArchiveSync is off: a frame that comes alone is archived without waking
  // the writer and being woken by it (through the journal when one is used,
  // unless the outcomes wait for a replicated stream). Nothing (write
  // nothing) otherwise: Submit it. Never overtakes a request submitted
  // before it.
  std::optional<ArchiveOutcome> WriteIfIdle(const ArchiveRequest& request);

  // From now on every group goes through `journal` (ArchiveSync with the
  // journal): see ArchiveJournal. `journal` must outlive the writer.
  void UseJournal(ArchiveJournal* journal);

  // One piece of work per request (its files and its `done`); idle while
  // the queue is empty. Read by the watchdog.
  const WorkerProgress& progress() const { return progress_; }

 private:
  struct Job {
    ArchiveRequest request;
    Done done;
    ArchiveOutcome outcome;
  };
  void Run();
  // Counts a failed outcome; Deliver counts it and hands it to its `done`.
  void CountFailure(const ArchiveOutcome& outcome);
  void Deliver(Job& job);
  void WriteBatch(std::deque<Job>& batch, ArchiveJournal* journal);
  void WriteThroughJournal(std::deque<Job>& batch, ArchiveJournal& journal);

  MessageArchive& archive_;
  Mutex mutex_;
  CondVar wake_;
  std::deque<Job> jobs_ GUARDED_BY(mutex_);
  // Files are being written, by the writer or by a caller of WriteIfIdle.
  bool busy_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  ArchiveJournal* journal_ GUARDED_BY(mutex_) = nullptr;
  // Groups whose outcomes wait for the stream (WhenForwarded).
  std::size_t deferred_ GUARDED_BY(mutex_) = 0;
  CondVar delivered_;
  WorkerProgress progress_;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace kvx

#endif  // KVX_SERVER_MESSAGE_ARCHIVE_H_
