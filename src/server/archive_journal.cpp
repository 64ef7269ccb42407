#include "server/archive_journal.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "core/event_log.h"
#include "observability/metrics.h"
#include "platform/file_system.h"
#include "server/journal_checkpointer.h"
#include "server/journal_feed.h"
#include "server/journal_recovery.h"
#include "server/message_archive.h"
#include "server/server_texts.h"

namespace kvx {
namespace {

// A frame whose names other processes take again and again is given up
// (and retried like a failed file) after this many rounds.
constexpr int kMaxRounds = 4;

std::int64_t UnixMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

JournalRecord CancelOf(std::uint64_t sequence) {
  JournalRecord cancel;
  cancel.type = JournalRecordType::kCancel;
  cancel.target = sequence;
  cancel.target_last = sequence;
  return cancel;
}

}  // namespace

// One frame of the group: its names once reserved and, for a frame whose
// "TCP_DIV_" file was refused, the raw-only request recorded again.
struct ArchiveJournal::Pending {
  ArchiveJournal::Item item;
  ArchiveNames names;
  std::optional<ArchiveRequest> raw_only;
  std::string error;  // of the refused decoded file
  const ArchiveRequest& request() const {
    return raw_only ? *raw_only : *item.request;
  }
};

ArchiveJournal::ArchiveJournal(MessageArchive& archive, FileSystem& files,
                               const Clock& clock, EventLog& events,
                               JournalOptions options,
                               std::string archive_directory)
    : archive_(archive),
      files_(files),
      clock_(clock),
      events_(events),
      journal_(files, options),
      archive_directory_(std::move(archive_directory)),
      max_mb_(options.max_bytes >> 20) {}

ArchiveJournal::~ArchiveJournal() { Stop(); }

void ArchiveJournal::Start() {
  Recover();
  checkpointer_->Start();
}

void ArchiveJournal::Recover() {
  journal_.Open();
  const RecoverySummary summary = RecoverArchive(journal_, files_, events_);
  archive_.metrics().archive_files_written.Add(summary.restored);
  events_.WriteEventLog(JournalRecoveredText(journal_.options().directory,
                                             summary.records, summary.restored),
                        EventType::kInformation, kJournalRecovered);
  checkpointer_ = std::make_unique<JournalCheckpointer>(
      journal_, files_, archive_directory_, clock_, events_);
  // The first frames find their segment made, and the next one too: a
  // segment written in full (32 MiB) beside the frames' flushes only when
  // the journal grows past its spares, not at every start.
  journal_.MakeReady();
}

void ArchiveJournal::Stop() {
  if (checkpointer_) checkpointer_->Stop();
}

void ArchiveJournal::WriteGroup(std::vector<Item>& items) {
  std::vector<Pending> round;
  round.reserve(items.size());
  for (const Item& item : items) round.push_back({item, {}, {}, {}});
  std::vector<JournalRecord> cancels;
  for (int n = 1; !round.empty(); ++n) {
    round = WriteRound(round, cancels, n == kMaxRounds);
  }
  if (!cancels.empty()) CommitCancels(cancels);
  checkpointer_->Created(journal_.durable_sequence());
}

bool ArchiveJournal::OutcomesWait() const {
  return feed_ != nullptr && feed_->Replicated();
}

void ArchiveJournal::FeedGroup(std::vector<Item> items,
                               std::function<void()> deliver) {
  if (feed_ == nullptr) return deliver();
  const std::uint64_t settled = journal_.durable_sequence();
  feed_->Settled(settled);
  if (!feed_->Replicated()) return deliver();
  feed_->WhenForwarded(settled, [items = std::move(items),
                                 deliver = std::move(deliver)](bool held) {
    for (const Item& item : items) {
      if (held || item.outcome->failed != ArchiveOutcome::Failed::kNone) {
        continue;
      }
      item.outcome->failed = ArchiveOutcome::Failed::kRaw;
      item.outcome->error = "the stream feed stopped before the stream held it";
    }
    deliver();
  });
}

// Records the round's frames (after the cancels of the round before) and
// creates their files; returns the frames that need another round.
std::vector<ArchiveJournal::Pending> ArchiveJournal::WriteRound(
    std::vector<Pending>& round, std::vector<JournalRecord>& cancels,
    bool last) {
  const MessageArchive::Mark mark = archive_.Position();
  std::vector<JournalRecord> records = std::move(cancels);
  cancels.clear();
  const std::size_t first_frame = records.size();
  const std::int64_t now = UnixMilliseconds();
  for (Pending& p : round) {
    if (!p.raw_only) p.names = archive_.Reserve(p.request());
    JournalRecord record;
    record.unix_ms = now;
    record.request = p.request();
    record.names = p.names;
    records.push_back(std::move(record));
  }
  std::vector<Pending> again;
  if (!Commit(records, round)) {
    archive_.Rewind(mark);
    return again;
  }
  Create(round, records[first_frame].sequence, cancels, again, last);
  return again;
}

// Appends and flushes the round; on failure every frame of the round fails
// and writes no file.
bool ArchiveJournal::Commit(std::vector<JournalRecord>& records,
                            std::vector<Pending>& round) {
  try {
    journal_.Append(records);
    const Journal::CommitResult result = journal_.Commit();
    if (result.rewritten) {
      FlushFailed(result.first_error, true);
    } else {
      Flushed();
    }
    if (full_) {
      full_ = false;
      events_.WriteEventLog(JournalRoomAgainText(), EventType::kInformation,
                            kJournalRoomAgain);
    }
    return true;
  } catch (const JournalFull& e) {
    if (!full_) {
      full_ = true;
      events_.WriteEventLog(
          JournalFullText(journal_.options().directory, max_mb_),
          EventType::kError, kJournalFull);
    }
    checkpointer_->Urge();
    FailRound(round, e.what());
  } catch (const std::exception& e) {
    FlushFailed(e.what(), false);
    FailRound(round, e.what());
  }
  return false;
}

void ArchiveJournal::Create(std::vector<Pending>& round,
                            std::uint64_t first_sequence,
                            std::vector<JournalRecord>& cancels,
                            std::vector<Pending>& again, bool last) {
  using Failed = ArchiveOutcome::Failed;  // in this function
  std::uint64_t sequence = first_sequence;
  for (Pending& p : round) {
    const std::uint64_t recorded = sequence++;
    if (p.raw_only) {  // its raw file exists; it is refused with NAK
      archive_.metrics().archive_files_written.Add();
      *p.item.outcome = {Failed::kDecoded, p.error, p.names};
      continue;
    }
    bool taken = false;
    ArchiveOutcome outcome =
        archive_.CreateReserved(p.request(), p.names, taken);
    if (outcome.failed == Failed::kNone) {
      *p.item.outcome = std::move(outcome);
      continue;
    }
    cancels.push_back(CancelOf(recorded));
    if (taken && !last) {
      again.push_back(p);
    } else if (!taken && outcome.failed == Failed::kDecoded &&
               p.request().kind == ArchiveKind::kDiv) {
      Pending refused = p;
      refused.raw_only = p.request();
      refused.raw_only->kind.reset();
      refused.raw_only->decoded.clear();
      refused.raw_only->reply = "NAK";
      refused.names.decoded.clear();
      refused.error = outcome.error;
      again.push_back(std::move(refused));
    } else {
      if (taken) {
        outcome.error = CannotCreateFileMessage(outcome.names.raw, EEXIST);
      }
      *p.item.outcome = std::move(outcome);
    }
  }
}

// The cancels of the group's last round are flushed before the outcomes go
// out. Should that fail, the journal cancels them again with the next group.
void ArchiveJournal::CommitCancels(std::vector<JournalRecord>& cancels) {
  try {
    journal_.Append(cancels);
    const Journal::CommitResult result = journal_.Commit();
    if (result.rewritten) FlushFailed(result.first_error, true);
  } catch (const std::exception& e) {
    FlushFailed(e.what(), false);
  }
}

void ArchiveJournal::FailRound(std::vector<Pending>& round,
                               const std::string& error) {
  for (Pending& p : round) {
    if (p.raw_only) {
      // Its refusal cannot be recorded: the raw file goes, and the frame is
      // tried again whole.
      files_.RemoveFile(p.names.raw);
    } else {
      archive_.Release(p.names);
    }
    *p.item.outcome = {ArchiveOutcome::Failed::kRaw, error, {}};
  }
}

void ArchiveJournal::FlushFailed(const std::string& reason, bool rewritten) {
  if (flush_failing_) return;
  flush_failing_ = true;
  events_.WriteEventLog(JournalFlushFailedText(reason, rewritten),
                        EventType::kError, kJournalFlushFailed);
}

void ArchiveJournal::Flushed() {
  if (!flush_failing_) return;
  flush_failing_ = false;
  events_.WriteEventLog(JournalFlushRestoredText(), EventType::kInformation,
                        kJournalFlushRestored);
}

JournalFigures ArchiveJournal::Figures() const {
  JournalFigures figures;
  figures.commits = journal_.commits();
  if (checkpointer_) {
    figures.checkpoints = checkpointer_->checkpoints();
    figures.checkpoint_mean_ms = checkpointer_->mean_ms();
    figures.checkpoint_max_ms = checkpointer_->max_ms();
    figures.max_bytes = checkpointer_->max_journal_bytes();
  }
  return figures;
}

}  // namespace kvx
