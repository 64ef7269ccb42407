#include "stream/journal_tail.h"

#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace kvx {

JournalTail::JournalTail(FileSystem& files, std::string directory,
                         std::uint64_t first_segment, std::uint64_t from)
    : files_(files), directory_(std::move(directory)), next_(from) {
  // The last segment whose first record is at or before `from`.
  std::optional<std::uint64_t> start;
  for (const std::uint64_t number : ListSegments(files_, directory_)) {
    if (number < first_segment) continue;
    const auto first = FirstSequence(number);
    if (!first) continue;
    if (*first <= from || !start) start = number;
    if (*first > from) break;
  }
  if (start) {
    segment_ = *start;
    reader_ = std::make_unique<SegmentReader>(
        files_, SegmentPath(directory_, segment_), segment_);
  }
}

JournalTail::~JournalTail() = default;

std::optional<std::uint64_t> JournalTail::FirstSequence(std::uint64_t segment) {
  SegmentReader reader(files_, SegmentPath(directory_, segment), segment);
  const auto record = reader.Next();
  if (!record) return std::nullopt;
  return record->sequence;
}

// Moves to the first later segment that holds a record.
bool JournalTail::Advance() {
  for (const std::uint64_t number : ListSegments(files_, directory_)) {
    if (reader_ && number <= segment_) continue;
    if (!FirstSequence(number)) continue;
    segment_ = number;
    reader_ = std::make_unique<SegmentReader>(
        files_, SegmentPath(directory_, segment_), segment_);
    return true;
  }
  return false;
}

std::optional<JournalRecord> JournalTail::Next() {
  for (int moves = 0; moves < 64;) {
    if (reader_) {
      while (auto record = reader_->Next()) {
        if (record->sequence < next_) continue;
        next_ = record->sequence + 1;
        return record;
      }
      reader_->Resume();
    }
    if (!Advance()) return std::nullopt;
    ++moves;
  }
  return std::nullopt;
}

}  // namespace kvx
