// Reading the archive journal: its segment files and their records, in
// order, from any position, also after a restart.
#ifndef KVX_SERVER_JOURNAL_READER_H_
#define KVX_SERVER_JOURNAL_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/journal_format.h"

namespace kvx {

class FileSystem;
class RandomAccessFile;

// The journal directory's other files: the last checkpoint, and the
// temporary files of a checkpoint and of a new segment being written.
inline constexpr char kCheckpointFile[] = "/checkpoint";
inline constexpr char kCheckpointTempFile[] = "/checkpoint.tmp";
inline constexpr char kSegmentTempFile[] = "/segment.tmp";

// The file of segment `number` in the journal directory `directory`:
// "segment-" and the number in 16 hexadecimal digits.
std::string SegmentPath(const std::string& directory, std::uint64_t number);
// The numbers of the segment files in `directory`, lowest first.
std::vector<std::uint64_t> ListSegments(FileSystem& files,
                                        const std::string& directory);

// The valid records of one segment file, front to back: the reading stops
// at the first record that is torn, never written, left from an earlier use
// of the file, or whose sequence number does not follow the one before.
// Reads through a buffer, never the whole file at once. Not thread-safe.
// Records are read through a buffer of at least this many bytes: large for
// reading whole segments (recovery), small for following the writer, where
// each look reads again from the last record on.
inline constexpr std::size_t kSegmentReadChunk = 1 << 20;

class SegmentReader {
 public:
  SegmentReader(FileSystem& files, const std::string& path,
                std::uint64_t number,
                std::size_t read_chunk = kSegmentReadChunk);
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;
  ~SegmentReader();

  // False when the file cannot be opened or its header is not a valid one
  // of segment `number` (a recycled file whose new header is not written).
  bool valid() const { return valid_; }
  // The next record, or nothing at the end of the valid ones.
  std::optional<JournalRecord> Next();
  // The offset just after the last record returned.
  std::uint64_t end() const { return offset_; }
  // After Next returned nothing: reads on from end() the records written
  // since (a consumer following the current segment).
  void Resume() {
    done_ = !valid_;
    buffer_.clear();
    buffer_offset_ = 0;
  }

 private:
  // Makes the buffer hold [offset, offset + length) when the file does.
  bool Cover(std::uint64_t offset, std::size_t length);

  std::unique_ptr<RandomAccessFile> file_;
  std::uint64_t number_;
  std::size_t read_chunk_;
  std::uint64_t size_ = 0;  // from the header
  bool valid_ = false;
  bool done_ = false;
  std::uint64_t offset_ = kSegmentHeaderSize;
  std::optional<std::uint64_t> last_;
  std::string buffer_;
  std::uint64_t buffer_offset_ = 0;
};

// What reading found in one segment.
struct SegmentRun {
  std::uint64_t number = 0;
  bool valid = false;                  // header of this segment
  std::optional<std::uint64_t> first;  // sequence numbers of its records
  std::optional<std::uint64_t> last;
  std::uint64_t end = kSegmentHeaderSize;  // after its last valid record
  // Passed over: it begins after records that are missing and that it
  // does not cancel (see JournalReader).
  bool skipped = false;
};

// The records of a journal directory from sequence number `from` on, in
// order, across segments numbered `first_segment` and up. A segment ends
// where its valid records end and the next one follows. A record found
// twice (a group written again to a fresh segment after a failed flush) is
// returned once. Records may be missing only where they were cancelled: a
// segment that begins after missing records that its first records do not
// cancel holds nothing that was ever flushed and is passed over. Not
// thread-safe.
class JournalReader {
 public:
  JournalReader(FileSystem& files, std::string directory,
                std::uint64_t first_segment, std::uint64_t from);
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;
  ~JournalReader();

  std::optional<JournalRecord> Next();
  // The segments read so far, in order (the last one possibly in part).
  const std::vector<SegmentRun>& runs() const { return runs_; }

 private:
  std::unique_ptr<SegmentReader> OpenSegment(std::size_t index);
  bool GapCancelled(std::size_t index, std::uint64_t first);

  FileSystem& files_;
  std::string directory_;
  std::vector<std::uint64_t> segments_;  // lowest first
  std::size_t index_ = 0;                // the next one to open
  std::uint64_t next_;                   // lowest sequence number wanted
  bool seen_ = false;                    // a valid record was read
  std::unique_ptr<SegmentReader> reader_;
  std::vector<SegmentRun> runs_;
};

}  // namespace kvx

#endif  // KVX_SERVER_JOURNAL_READER_H_
