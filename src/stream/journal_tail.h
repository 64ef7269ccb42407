// Following the archive journal's records as they are written, from a
// sequence number on, across segments and restarts.
#ifndef KVX_STREAM_JOURNAL_TAIL_H_
#define KVX_STREAM_JOURNAL_TAIL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/journal_format.h"
#include "server/journal_reader.h"

namespace kvx {

class FileSystem;

// DESIGN: reads the segment it is in as far as its valid records go, and
// when it has nothing more moves to the next segment that holds a record
// (the writer goes on in a later segment when one fills, after a failed
// flush and at a restart; it never writes an earlier one again). Before it
// moves it reads the segment it is in once more from the file: the reader
// buffers what it read, and the writer may have filled the segment since. A
// record seen before (a group written again) is passed over. Only records that
// the writer has made settled are asked for, so a segment being prepared
// never stops it. Not thread-safe.
class JournalTail {
 public:
  JournalTail(FileSystem& files, std::string directory,
              std::uint64_t first_segment, std::uint64_t from);
  JournalTail(const JournalTail&) = delete;
  JournalTail& operator=(const JournalTail&) = delete;
  ~JournalTail();

  // The next record, or nothing when none is written yet.
  std::optional<JournalRecord> Next();

 private:
  std::optional<std::uint64_t> NextSegment();
  std::optional<JournalRecord> ReadOn();
  std::optional<JournalRecord> NextWanted();
  std::optional<std::uint64_t> FirstSequence(std::uint64_t segment);

  FileSystem& files_;
  const std::string directory_;
  std::uint64_t segment_ = 0;
  std::unique_ptr<SegmentReader> reader_;
  std::uint64_t next_;  // the lowest sequence number still wanted
};

}  // namespace kvx

#endif  // KVX_STREAM_JOURNAL_TAIL_H_
