// The journal's segment files: made ready ahead of use, taken, and retired
// by checkpoints.
#include <algorithm>

#include "server/journal.h"
#include "server/journal_reader.h"
#include "server/server_texts.h"

namespace kvx {

std::size_t Journal::max_segments() const {
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(2, options_.max_bytes / options_.segment_bytes));
}

std::uint64_t Journal::bytes_on_disk() const {
  MutexLock lock(mutex_);
  const std::size_t files =
      segments_.size() + spares_.size() + (ready_ ? 1 : 0);
  return files * options_.segment_bytes;
}

bool Journal::next_ready() const {
  MutexLock lock(mutex_);
  return ready_.has_value();
}

// The ready segment becomes current (made ready here when the checkpoint
// thread has not done so yet).
void Journal::TakeNext() {
  std::uint64_t number = 0;
  for (;;) {
    {
      MutexLock lock(mutex_);
      while (preparing_) prepared_.Wait(mutex_);
      if (ready_) {
        number = *ready_;
        ready_.reset();
        segments_[number] = {};
        current_number_ = number;
        break;
      }
    }
    if (!PrepareNext()) throw JournalFull(std::string(kJournalFullReason));
  }
  auto segment = std::make_shared<OpenSegment>();
  segment->number = number;
  segment->file =
      files_.OpenRandomAccess(SegmentPath(options_.directory, number));
  current_ = std::move(segment);
}

bool Journal::PrepareNext() {
  std::uint64_t number = 0;
  std::uint64_t at = 0;  // where the file is now (a spare's old number)
  bool spare = false;
  {
    MutexLock lock(mutex_);
    if (ready_ || preparing_) return true;
    if (!spares_.empty()) {
      spare = true;
      at = spares_.back();
      spares_.pop_back();
    } else if (!unbounded_ && segments_.size() + 1 > max_segments()) {
      return false;
    }
    number = ++last_number_;
    preparing_ = true;
  }
  try {
    PrepareFile(number, at, spare);
  } catch (...) {
    {
      MutexLock lock(mutex_);
      preparing_ = false;
      if (spare) spares_.push_back(at);
    }
    prepared_.SignalAll();
    throw;
  }
  {
    MutexLock lock(mutex_);
    preparing_ = false;
    ready_ = number;
  }
  prepared_.SignalAll();
  return true;
}

void Journal::MakeReady() {
  if (!current_ && PrepareNext()) TakeNext();
  PrepareNext();
}

// A spare is renamed (`at` follows it) and given a new header; a new file
// is written in full under a temporary name first. Header and name are
// durable before the segment is used.
void Journal::PrepareFile(std::uint64_t number, std::uint64_t& at, bool spare) {
  const std::string& dir = options_.directory;
  const std::string path = SegmentPath(dir, number);
  const std::string header = SegmentHeader(number, options_.segment_bytes);
  if (spare) {
    files_.RenameFile(SegmentPath(dir, at), path);
    at = number;
    const auto file = files_.OpenRandomAccess(path);
    file->WriteAt(0, header);
    file->SyncData();
  } else {
    std::string bytes(options_.segment_bytes, '\0');
    bytes.replace(0, header.size(), header);
    files_.WriteFile(dir + kSegmentTempFile, bytes);
    files_.OpenRandomAccess(dir + kSegmentTempFile)->SyncData();
    files_.RenameFile(dir + kSegmentTempFile, path);
  }
  files_.SyncDirectory(dir);
}

void Journal::Checkpoint(std::uint64_t through) {
  const JournalCheckpoint checkpoint = NextCheckpoint(through);
  const std::string& dir = options_.directory;
  files_.WriteFile(dir + kCheckpointTempFile, EncodeCheckpoint(checkpoint));
  files_.OpenRandomAccess(dir + kCheckpointTempFile)->SyncData();
  files_.RenameFile(dir + kCheckpointTempFile, dir + kCheckpointFile);
  files_.SyncDirectory(dir);
  const std::vector<std::uint64_t> surplus = Retire(checkpoint.first_segment);
  checkpointed_.store(through);
  // A removal lost in a crash leaves a file below the checkpoint's first
  // segment: a spare again at the next start.
  for (const std::uint64_t number : surplus) {
    files_.RemoveFile(SegmentPath(dir, number));
  }
}

// The checkpoint after `through`: its first segment is the first one that
// holds a record still needed (after `through`, or held by a consumer); the
// current one when none does.
JournalCheckpoint Journal::NextCheckpoint(std::uint64_t through) {
  JournalCheckpoint checkpoint;
  checkpoint.through = through;
  MutexLock lock(mutex_);
  std::uint64_t keep_from = through + 1;
  for (const auto& [consumer, from] : holds_) {
    keep_from = std::min(keep_from, from);
  }
  std::uint64_t first = current_number_;
  for (const auto& [number, segment] : segments_) {
    if (number < first && segment.last && *segment.last >= keep_from) {
      first = number;
    }
  }
  checkpoint.first_segment = std::max(first, first_segment_);
  checkpoint.holds = holds_;
  return checkpoint;
}

// The segments before `first_segment` become spares; the numbers of those
// beyond the spares to keep (the oldest; the newest are reused first).
std::vector<std::uint64_t> Journal::Retire(std::uint64_t first_segment) {
  std::vector<std::uint64_t> surplus;
  MutexLock lock(mutex_);
  first_segment_ = first_segment;
  for (auto it = segments_.begin();
       it != segments_.end() && it->first < first_segment_;) {
    spares_.push_back(it->first);
    it = segments_.erase(it);
  }
  std::sort(spares_.begin(), spares_.end());
  while (spares_.size() > options_.spare_segments) {
    surplus.push_back(spares_.front());
    spares_.erase(spares_.begin());
  }
  return surplus;
}

void Journal::SetUnbounded(bool unbounded) {
  MutexLock lock(mutex_);
  unbounded_ = unbounded;
}

void Journal::Hold(const std::string& consumer, std::uint64_t from) {
  MutexLock lock(mutex_);
  holds_[consumer] = from;
}

void Journal::Release(const std::string& consumer) {
  MutexLock lock(mutex_);
  holds_.erase(consumer);
}

}  // namespace kvx
