#include "server/message_archive.h"

#include <cassert>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "observability/metrics.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/line_list_file.h"
#include "platform/stamps.h"
#include "platform/thread_name.h"
#include "server/archive_journal.h"

namespace kvx {

MessageArchive::MessageArchive(const Settings& settings, FileSystem& files,
                               Clock& clock, Metrics& metrics)
    : settings_(settings), files_(files), clock_(clock), metrics_(metrics) {}

bool MessageArchive::SyncRequested() const { return settings_.FArchiveSync; }

int MessageArchive::FileCounter() {
  MutexLock lock(FArchiveLock);
  return FFileCounter;
}

void MessageArchive::SetFileCounter(int counter) {
  assert(counter >= kFirstFileNumber && counter <= kLastFileNumber);
  MutexLock lock(FArchiveLock);
  FFileCounter = counter;
}

std::string MessageArchive::FileName(std::string_view prefix,
                                     const std::string& stamp, int number,
                                     std::string_view extension) const {
  std::string name = settings_.FOutputDirectory;
  name += prefix;
  name += stamp;
  name += '_';
  name += std::to_string(number);
  name += extension;
  return name;
}

int MessageArchive::NextNumber(const std::string& stamp) {
  if (stamp != stamp_) {
    stamp_ = stamp;
    passed_ = 0;
    above_ = kLastFileNumber + 1;
  }
  return passed_ < kLastFileNumber ? FFileCounter : above_;
}

// Moves past `number`, taken now (by another file or by this frame's
// decoded file).
void MessageArchive::Skip(int number) {
  if (number > kLastFileNumber) {
    above_ = number + 1;
    return;
  }
  ++passed_;
  FFileCounter = number >= kLastFileNumber ? kFirstFileNumber : number + 1;
}

ArchiveOutcome MessageArchive::Write(const ArchiveRequest& request,
                                     SyncBatch* batch) {
  MutexLock lock(FArchiveLock);
  ArchiveOutcome outcome;
  std::string raw_name;  // the raw file written, while its pair is not
  try {
    // One line whatever the buffer holds: its bytes and one CR LF.
    std::string raw;
    raw.reserve(request.raw.size() + 2);
    raw.append(request.raw);
    raw += "\r\n";
    const std::string decoded =
        request.kind ? LineListText(request.decoded) : std::string();
    const std::string_view prefix =
        request.kind == ArchiveKind::kCom ? "/TCP_COM_" : "/TCP_DIV_";
    // Both files of the frame carry one stamp, taken once.
    const std::string stamp = FileStamp(clock_.Now());
    for (;;) {
      const int number = NextNumber(stamp);
      outcome.failed = ArchiveOutcome::Failed::kRaw;
      raw_name = FileName("/TCP_COMx_", stamp, number, ".TXT");
      if (!files_.CreateNew(raw_name, raw, batch)) {
        Skip(number);
        continue;
      }
      if (!request.kind) break;  // the raw file does not advance the counter
      outcome.failed = ArchiveOutcome::Failed::kDecoded;
      if (!files_.CreateNew(FileName(prefix, stamp, number, ".XML"), decoded,
                            batch)) {
        // The decoded name is taken: the raw file written a moment ago goes
        // again, and the pair moves on to the next number together.
        files_.RemoveFile(raw_name);
        Skip(number);
        continue;
      }
      Skip(number);
      break;
    }
    outcome.failed = ArchiveOutcome::Failed::kNone;
    metrics_.archive_files_written.Add(request.kind ? 2 : 1);
  } catch (const std::exception& e) {
    outcome.error = e.what();
    // The frame is written whole or not at all: a decoded file that
    // cannot be written takes its raw file along, so a frame retried
    // after it leaves one raw file, not one per attempt. A raw file that
    // cannot be removed stays, and counts.
    if (outcome.failed == ArchiveOutcome::Failed::kDecoded &&
        files_.RemoveFile(raw_name) != 0) {
      metrics_.archive_files_written.Add();
    }
  }
  return outcome;
}

ArchiveWriter::ArchiveWriter(MessageArchive& archive)
    : archive_(archive), thread_([this] { Run(); }) {}

ArchiveWriter::~ArchiveWriter() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.Signal();
  thread_.join();
  // Groups waiting for the stream hold this writer: the feed stops first,
  // and lets them go.
  MutexLock lock(mutex_);
  while (deferred_ > 0) delivered_.Wait(mutex_);
}

void ArchiveWriter::Submit(ArchiveRequest request, Done done) {
  {
    MutexLock lock(mutex_);
    jobs_.push_back({std::move(request), std::move(done), {}});
  }
  wake_.Signal();
}

std::optional<ArchiveOutcome> ArchiveWriter::WriteIfIdle(
    const ArchiveRequest& request) {
  if (archive_.SyncRequested()) return std::nullopt;  // group commit
  ArchiveJournal* journal = nullptr;
  {
    MutexLock lock(mutex_);
    if (busy_ || stopping_ || !jobs_.empty()) return std::nullopt;
    // Outcomes that wait for the stream go out from the feed's thread.
    if (journal_ && journal_->OutcomesWait()) return std::nullopt;
    busy_ = true;
    journal = journal_;
  }
  ArchiveOutcome outcome;
  {
    ScopedWork work(progress_);
    if (journal) {
      // A group of one, recorded as the writer records its groups: the
      // journal has one writer at a time (busy_).
      std::vector<ArchiveJournal::Item> items = {{&request, &outcome}};
      journal->WriteGroup(items);
      journal->FeedGroup(std::move(items), [] {});
    } else {
      outcome = archive_.Write(request);
    }
  }
  CountFailure(outcome);
  bool queued = false;
  {
    MutexLock lock(mutex_);
    busy_ = false;
    queued = !jobs_.empty() || stopping_;
  }
  // Requests submitted meanwhile (or the writer's end) wait for this.
  if (queued) wake_.Signal();
  return outcome;
}

void ArchiveWriter::Run() {
  // Named for the operator's process list: "kvx-archive".
  SetThreadName("kvx-archive");
  std::deque<Job> batch;
  for (;;) {
    ArchiveJournal* journal = nullptr;
    {
      MutexLock lock(mutex_);
      // A frame written by its own thread (WriteIfIdle) is finished first.
      while ((!stopping_ && jobs_.empty()) || busy_) wake_.Wait(mutex_);
      if (jobs_.empty()) return;  // stopping, and nothing left to write
      batch.swap(jobs_);
      busy_ = true;
      journal = journal_;
    }
    // Everything queued so far is written without taking the queue's lock
    // again, so connections hand over new frames meanwhile.
    WriteBatch(batch, journal);
    batch.clear();
    MutexLock lock(mutex_);
    busy_ = false;
  }
}

namespace {
// The outcomes of at most this many frames wait for each other.
constexpr std::size_t kOutcomeGroup = 16;
}  // namespace

void ArchiveWriter::UseJournal(ArchiveJournal* journal) {
  MutexLock lock(mutex_);
  journal_ = journal;
}

void ArchiveWriter::CountFailure(const ArchiveOutcome& outcome) {
  if (outcome.failed != ArchiveOutcome::Failed::kNone) {
    archive_.metrics().archive_failures.Add();
  }
}

void ArchiveWriter::Deliver(Job& job) {
  CountFailure(job.outcome);
  try {
    job.done(std::move(job.outcome));
  } catch (...) {
    // A completion that fails must not end the writer.
  }
}

// The group commit of the journal: no outcome leaves before the group's
// records are durable and its files written. With a replicated stream the
// outcomes wait for the stream after that, off this thread, which goes on
// with the next group meanwhile.
void ArchiveWriter::WriteThroughJournal(std::deque<Job>& batch,
                                        ArchiveJournal& journal) {
  auto group = std::make_shared<std::deque<Job>>(std::move(batch));
  batch.clear();
  std::vector<ArchiveJournal::Item> items;
  items.reserve(group->size());
  for (Job& job : *group) items.push_back({&job.request, &job.outcome});
  {
    ScopedWork work(progress_);
    journal.WriteGroup(items);
  }
  {
    MutexLock lock(mutex_);
    ++deferred_;
  }
  journal.FeedGroup(std::move(items), [this, group] {
    for (Job& job : *group) Deliver(job);
    {
      MutexLock lock(mutex_);
      --deferred_;
    }
    delivered_.SignalAll();
  });
}

void ArchiveWriter::WriteBatch(std::deque<Job>& batch,
                               ArchiveJournal* journal) {
  if (journal) {
    WriteThroughJournal(batch, *journal);
  } else if (!archive_.SyncRequested()) {
    // Outcomes go out in groups: each group wakes a waiting io thread at
    // most once, where one outcome at a time would wake it for every frame.
    // A batch of one (a single client) goes out at once.
    std::size_t written = 0;
    std::size_t delivered = 0;
    for (Job& job : batch) {
      {
        ScopedWork work(progress_);
        job.outcome = archive_.Write(job.request);
      }
      ++written;
      if (written - delivered >= kOutcomeGroup || written == batch.size()) {
        ScopedWork work(progress_);
        for (; delivered < written; ++delivered) Deliver(batch[delivered]);
      }
    }
  } else {
    // Group commit: no outcome leaves before the sync of the whole batch.
    FileSystem& files = archive_.files();
    const std::unique_ptr<SyncBatch> pending = files.NewSyncBatch();
    for (Job& job : batch) {
      ScopedWork work(progress_);
      job.outcome = archive_.Write(job.request, pending.get());
    }
    try {
      ScopedWork work(progress_);
      files.Sync(*pending);
    } catch (const std::exception& e) {
      // Files that may not be on stable storage are not answered: the
      // frames stay and are tried again, as after a failed raw file.
      for (Job& job : batch) {
        if (job.outcome.failed == ArchiveOutcome::Failed::kNone) {
          job.outcome.failed = ArchiveOutcome::Failed::kRaw;
          job.outcome.error = e.what();
        }
      }
    }
    for (Job& job : batch) {
      ScopedWork work(progress_);
      Deliver(job);
    }
  }
}

}  // namespace kvx
