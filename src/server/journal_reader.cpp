#include "server/journal_reader.h"

#include <algorithm>
#include <map>

#include "platform/file_system.h"

namespace kvx {
namespace {

constexpr char kSegmentPrefix[] = "segment-";
constexpr std::size_t kSegmentDigits = 16;

std::optional<std::uint64_t> SegmentNumberOf(const std::string& name) {
  const std::string prefix = kSegmentPrefix;
  if (name.size() != prefix.size() + kSegmentDigits ||
      name.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    number = number * 16 + static_cast<std::uint64_t>(digit);
  }
  if (number >= kJournalNumberLimit) return std::nullopt;  // not one of ours
  return number;
}

}  // namespace

std::string SegmentPath(const std::string& directory, std::uint64_t number) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits(kSegmentDigits, '0');
  for (std::size_t i = kSegmentDigits; i-- > 0; number >>= 4) {
    digits[i] = kHex[number & 0xF];
  }
  return directory + "/" + kSegmentPrefix + digits;
}

std::vector<std::uint64_t> ListSegments(FileSystem& files,
                                        const std::string& directory) {
  std::vector<std::uint64_t> numbers;
  for (const DirectoryEntry& entry : files.ListFiles(directory)) {
    if (const auto number = SegmentNumberOf(entry.name)) {
      numbers.push_back(*number);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

SegmentReader::SegmentReader(FileSystem& files, const std::string& path,
                             std::uint64_t number, std::size_t read_chunk)
    : number_(number), read_chunk_(read_chunk) {
  try {
    file_ = files.OpenRandomAccess(path);
    const auto header =
        ParseSegmentHeader(file_->ReadAt(0, kSegmentHeaderSize));
    valid_ =
        header && header->number == number && header->size > kSegmentHeaderSize;
    if (valid_) size_ = header->size;
  } catch (const std::exception&) {
    valid_ = false;
  }
  done_ = !valid_;
}

SegmentReader::~SegmentReader() = default;

bool SegmentReader::Cover(std::uint64_t offset, std::size_t length) {
  if (offset >= buffer_offset_ &&
      offset + length <= buffer_offset_ + buffer_.size()) {
    return true;
  }
  buffer_ = file_->ReadAt(offset, std::max(length, read_chunk_));
  buffer_offset_ = offset;
  return buffer_.size() >= length;
}

std::optional<JournalRecord> SegmentReader::Next() {
  if (done_) return std::nullopt;
  done_ = true;  // unless a valid record follows
  try {
    if (offset_ + kRecordHeaderSize > size_ ||
        !Cover(offset_, kRecordHeaderSize)) {
      return std::nullopt;
    }
    const std::uint64_t length = RecordPayloadLength(
        std::string_view(buffer_).substr(offset_ - buffer_offset_));
    const std::uint64_t total = kRecordHeaderSize + length;
    if (length == 0 || offset_ + total > size_ || !Cover(offset_, total)) {
      return std::nullopt;
    }
    std::optional<JournalRecord> record = ParseRecord(
        number_,
        std::string_view(buffer_).substr(offset_ - buffer_offset_, total));
    if (!record || (last_ && record->sequence != *last_ + 1)) {
      return std::nullopt;
    }
    last_ = record->sequence;
    offset_ += total;
    done_ = false;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;  // a read error ends the segment like a torn record
  }
}

JournalReader::JournalReader(FileSystem& files, std::string directory,
                             std::uint64_t first_segment, std::uint64_t from)
    : files_(files), directory_(std::move(directory)), next_(from) {
  for (const std::uint64_t number : ListSegments(files_, directory_)) {
    if (number >= first_segment) segments_.push_back(number);
  }
}

JournalReader::~JournalReader() = default;

std::unique_ptr<SegmentReader> JournalReader::OpenSegment(std::size_t index) {
  return std::make_unique<SegmentReader>(
      files_, SegmentPath(directory_, segments_[index]), segments_[index]);
}

// Records missing before a segment's first one were never made durable.
// Their group either ended in the power cut, and so did everything after
// it, or failed and was cancelled: the next group begins, in a fresh
// segment, with a cancel of each of them. A segment that begins after a
// gap is therefore read only when its first records cancel the whole gap;
// otherwise it holds records of a group that was never flushed (a later
// segment's pages that reached the disk while an earlier one's did not).
bool JournalReader::GapCancelled(std::size_t index, std::uint64_t first) {
  std::map<std::uint64_t, std::uint64_t> cancelled;  // first -> last
  const auto peek = OpenSegment(index);
  while (const auto record = peek->Next()) {
    if (record->type != JournalRecordType::kCancel) break;
    std::uint64_t& last = cancelled[record->target];
    last = std::max(last, record->target_last);
  }
  std::uint64_t missing = next_;
  for (const auto& [from, to] : cancelled) {
    if (from > missing) break;
    missing = std::max(missing, to + 1);
  }
  return missing >= first;
}

std::optional<JournalRecord> JournalReader::Next() {
  for (;;) {
    std::optional<JournalRecord> record;
    if (!reader_) {
      if (index_ == segments_.size()) return std::nullopt;
      reader_ = OpenSegment(index_++);
      runs_.push_back({segments_[index_ - 1],
                       reader_->valid(),
                       {},
                       {},
                       kSegmentHeaderSize});
      record = reader_->Next();
      if (record && seen_ && record->sequence > next_ &&
          !GapCancelled(index_ - 1, record->sequence)) {
        runs_.back().skipped = true;
        record.reset();
      }
    } else {
      record = reader_->Next();
    }
    SegmentRun& run = runs_.back();
    if (!record) {
      reader_.reset();
      continue;
    }
    run.end = reader_->end();
    if (!run.first) run.first = record->sequence;
    run.last = record->sequence;
    seen_ = true;
    // Below `next_`: before the position asked for, or a record already
    // returned from the segment before (a group written twice).
    if (record->sequence < next_) continue;
    next_ = record->sequence + 1;
    return record;
  }
}

}  // namespace kvx
