#include "stream/journal_tail.h"

#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace kvx {
namespace {

// What a look at the end of the segment being written reads: the records
// of a few groups. The reader reads more where a record is longer.
constexpr std::size_t kTailChunk = 64 << 10;

}  // namespace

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
        files_, SegmentPath(directory_, segment_), segment_, kTailChunk);
  }
}

JournalTail::~JournalTail() = default;

std::optional<std::uint64_t> JournalTail::FirstSequence(std::uint64_t segment) {
  SegmentReader reader(files_, SegmentPath(directory_, segment), segment,
                       kTailChunk);
  const auto record = reader.Next();
  if (!record) return std::nullopt;
  return record->sequence;
}

// The first later segment that holds a record.
std::optional<std::uint64_t> JournalTail::NextSegment() {
  for (const std::uint64_t number : ListSegments(files_, directory_)) {
    if (reader_ && number <= segment_) continue;
    if (FirstSequence(number)) return number;
  }
  return std::nullopt;
}

// The next wanted record of the current segment, read from the file as it
// is now (not from what the reader buffered before).
std::optional<JournalRecord> JournalTail::ReadOn() {
  reader_->Resume();
  return NextWanted();
}

// The current segment's next record from next_ on, as far as the reader
// has it.
std::optional<JournalRecord> JournalTail::NextWanted() {
  while (auto record = reader_->Next()) {
    if (record->sequence < next_) continue;
    next_ = record->sequence + 1;
    return record;
  }
  return std::nullopt;
}

std::optional<JournalRecord> JournalTail::Next() {
  for (int moves = 0; moves < 64; ++moves) {
    if (reader_) {
      if (auto record = NextWanted()) return record;
      // What the writer added to this segment since the reader looked: the
      // usual case, found without listing the directory.
      if (auto record = ReadOn()) return record;
    }
    const std::optional<std::uint64_t> next = NextSegment();
    // The writer fills a segment before it writes a record to a later one:
    // now that one holds a record, the current one is read once more as it
    // is on disk, for what was written to it since the look above.
    if (reader_ && next) {
      if (auto record = ReadOn()) return record;
    }
    if (!next) return std::nullopt;
    segment_ = *next;
    reader_ = std::make_unique<SegmentReader>(
        files_, SegmentPath(directory_, segment_), segment_, kTailChunk);
  }
  return std::nullopt;
}

}  // namespace kvx
