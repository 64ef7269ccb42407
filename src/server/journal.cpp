#include "server/journal.h"

#include <algorithm>
#include <utility>

#include "core/config.h"
#include "server/journal_reader.h"
#include "server/server_texts.h"

namespace kvx {
namespace {

// The head of a record: what the journal needs to cancel it later.
JournalRecord HeadOf(const JournalRecord& record) {
  JournalRecord head;
  head.type = record.type;
  head.sequence = record.sequence;
  head.target = record.target;
  head.target_last = record.target_last;
  return head;
}

}  // namespace

std::uint64_t JournalMaxBytes(std::int32_t setting_mb) {
  if (setting_mb < 1) return kDefaultJournalBytes;
  return static_cast<std::uint64_t>(setting_mb) << 20;
}

Journal::Journal(FileSystem& files, JournalOptions options)
    : files_(files), options_(std::move(options)) {}

Journal::~Journal() = default;

void Journal::Open() {
  const std::string& dir = options_.directory;
  if (!files_.DirectoryExists(dir) && !files_.CreateDirectory(dir)) {
    throw KvxError("Cannot create directory \"" + dir + "\"");
  }
  // Left by a preparation or a checkpoint that a crash interrupted.
  files_.RemoveFile(dir + kSegmentTempFile);
  files_.RemoveFile(dir + kCheckpointTempFile);
  if (files_.FileExists(dir + kCheckpointFile)) {
    const auto checkpoint =
        ParseCheckpoint(files_.ReadFile(dir + kCheckpointFile));
    if (!checkpoint) {
      throw KvxError(JournalCheckpointUnreadableReason(dir + kCheckpointFile));
    }
    opened_ = *checkpoint;
  }
  ReadExisting();
  next_sequence_ = std::max(opened_last_, opened_.through) + 1;
  durable_ = next_sequence_ - 1;
  checkpointed_ = opened_.through;
  MutexLock lock(mutex_);
  const std::uint64_t highest =
      std::max({next_sequence_, opened_.first_segment, last_number_ + 1});
  if (highest >= kJournalNumberLimit / 2) {
    throw KvxError(JournalNumberTooHighReason(highest - 1));
  }
  holds_ = opened_.holds;
  first_segment_ = opened_.first_segment;
  for (const std::string& consumer : options_.consumers) {
    holds_.emplace(consumer, opened_.through + 1);  // an existing one stays
  }
  // Every run writes to a fresh segment, taken by its first Append: the
  // segments found are all older than it.
  current_number_ = last_number_ + 1;
}

// Segments before the checkpoint's first one, and those without a valid
// record, are spares; the others hold records.
void Journal::ReadExisting() {
  const std::string& dir = options_.directory;
  JournalReader reader(files_, dir, opened_.first_segment, opened_.through + 1);
  while (reader.Next()) {
  }
  std::map<std::uint64_t, SegmentRun> runs;
  for (const SegmentRun& run : reader.runs()) runs[run.number] = run;
  MutexLock lock(mutex_);
  for (const std::uint64_t number : ListSegments(files_, dir)) {
    last_number_ = std::max(last_number_, number);
    const SegmentRun& run = runs[number];
    if (number < opened_.first_segment || !run.valid || !run.last) {
      spares_.push_back(number);
      continue;
    }
    segments_[number].last = run.last;
    opened_last_ = std::max(opened_last_, *run.last);
  }
}

std::unique_ptr<JournalReader> Journal::ReadFrom(std::uint64_t from) const {
  return std::make_unique<JournalReader>(files_, options_.directory,
                                         opened_.first_segment, from);
}

// The cancels that a failed group left: one of the records never flushed,
// one for each older target of a cancel among them.
std::vector<JournalRecord> Journal::CarriedCancels() const {
  std::vector<JournalRecord> cancels;
  const auto add = [&cancels](std::uint64_t first, std::uint64_t last) {
    JournalRecord cancel;
    cancel.type = JournalRecordType::kCancel;
    cancel.target = first;
    cancel.target_last = last;
    cancels.push_back(std::move(cancel));
  };
  if (carry_range_) add(carry_range_->first, carry_range_->second);
  for (const std::uint64_t target : carry_targets_) add(target, target);
  return cancels;
}

void Journal::Append(std::vector<JournalRecord>& records) {
  const std::size_t first = group_bytes_.size();
  try {
    std::vector<JournalRecord> cancels;
    if (first == 0) cancels = CarriedCancels();
    const std::uint64_t bound = current_ ? current_->number : 0;
    for (auto* list : {&cancels, &records}) {
      for (JournalRecord& record : *list) {
        record.sequence = next_sequence_++;
        group_heads_.push_back(HeadOf(record));
        group_bytes_.emplace_back();
        AppendRecord(bound, record, group_bytes_.back());
        group_bound_.push_back(bound);
      }
    }
    Place(first);
  } catch (...) {
    Forget();
    throw;
  }
}

// Writes the group's records from `first` on behind each other, into the
// current segment and, when it fills, the next ones: one write per segment.
void Journal::Place(std::size_t first) {
  const std::uint64_t capacity = options_.segment_bytes - kSegmentHeaderSize;
  std::string pending;
  const auto write = [&] {
    if (pending.empty()) return;
    current_->file->WriteAt(current_->offset - pending.size(), pending);
    pending.clear();
  };
  for (std::size_t i = first; i < group_bytes_.size(); ++i) {
    std::string& bytes = group_bytes_[i];
    if (bytes.size() > capacity) {
      throw KvxError(JournalRecordTooLargeReason(bytes.size()));
    }
    if (!current_ || current_->offset + bytes.size() > options_.segment_bytes) {
      write();
      if (current_) filled_.fetch_add(1);
      TakeNext();
    }
    if (group_bound_[i] != current_->number) {
      RebindRecord(current_->number, bytes);
      group_bound_[i] = current_->number;
    }
    pending += bytes;
    current_->offset += bytes.size();
    if (std::find(dirty_.begin(), dirty_.end(), current_) == dirty_.end()) {
      dirty_.push_back(current_);
    }
    MutexLock lock(mutex_);
    segments_[current_->number].last = group_heads_[i].sequence;
  }
  write();
}

Journal::CommitResult Journal::Commit() {
  CommitResult result;
  if (group_heads_.empty()) return result;
  try {
    SyncDirty();
  } catch (const std::exception& e) {
    result.rewritten = true;
    result.first_error = e.what();
    try {
      Rewrite();
      SyncDirty();
    } catch (...) {
      Forget();
      throw;
    }
  }
  Committed();
  return result;
}

void Journal::SyncDirty() {
  if (!options_.flush_groups) return;
  for (const auto& segment : dirty_) segment->file->SyncData();
}

// The group's segments are given up (whatever a later flush of them would
// report); the whole group goes to a fresh segment.
void Journal::Rewrite() {
  dirty_.clear();
  current_.reset();
  Place(0);
}

// The group will never be durable: the records after the last flushed one
// are cancelled at the next Append (with the older targets of cancels among
// them), and the group's segments are given up.
void Journal::Forget() {
  const std::uint64_t durable = durable_.load();
  if (next_sequence_ - 1 > durable) {
    carry_range_ = {durable + 1, next_sequence_ - 1};
  }
  for (const JournalRecord& head : group_heads_) {
    if (head.type == JournalRecordType::kCancel && head.target <= durable) {
      for (std::uint64_t t = head.target;
           t <= std::min(head.target_last, durable); ++t) {
        if (std::find(carry_targets_.begin(), carry_targets_.end(), t) ==
            carry_targets_.end()) {
          carry_targets_.push_back(t);
        }
      }
    }
  }
  group_bytes_.clear();
  group_bound_.clear();
  group_heads_.clear();
  dirty_.clear();
  current_.reset();
}

void Journal::Committed() {
  durable_.store(group_heads_.back().sequence);
  carry_range_.reset();
  carry_targets_.clear();
  commits_.fetch_add(1);
  group_bytes_.clear();
  group_bound_.clear();
  group_heads_.clear();
  dirty_.clear();
}

}  // namespace kvx
