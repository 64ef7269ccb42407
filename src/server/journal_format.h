// The archive journal on disk: its records, segment headers and checkpoint.
//
// A segment file begins with a header (kSegmentHeaderSize bytes) and holds
// records one after the other:
//
//   masked CRC-32C (4) | payload length (4) | payload
//
// all numbers little-endian. The checksum covers the segment's number, the
// length and the payload, so that a record left from an earlier use of a
// recycled segment file never passes for one of its present use, and a
// torn or never written record (zeros, old bytes) is recognised.
#ifndef KVX_SERVER_JOURNAL_FORMAT_H_
#define KVX_SERVER_JOURNAL_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/archive_request.h"

namespace kvx {

enum class JournalRecordType : std::uint8_t {
  // One frame step: what its archive files hold and the names chosen.
  kFrame = 1,
  // The records `target` to `target_last` are void: a frame's attempt that
  // was not answered and left no file, or records that were never flushed.
  // Recovery leaves them alone.
  kCancel = 2,
  // Recovery found the names of `target` taken by other files and wrote
  // its files under `names` instead.
  kMoved = 3,
};

// One record. Sequence numbers rise by one from record to record, are
// never used twice and survive restarts.
struct JournalRecord {
  JournalRecordType type = JournalRecordType::kFrame;
  std::uint64_t sequence = 0;
  std::uint64_t target = 0;       // kCancel, kMoved: the frame's sequence
  std::uint64_t target_last = 0;  // kCancel: the last one (at least target)
  // kFrame: when the names were chosen (UTC, milliseconds since 1970), the
  // request (raw bytes, decoded text, kind, peer, reply, type, tag) and the
  // full paths of its files. kMoved: `names` only.
  std::int64_t unix_ms = 0;
  ArchiveRequest request;
  ArchiveNames names;
};

inline constexpr std::size_t kSegmentHeaderSize = 32;
inline constexpr std::size_t kRecordHeaderSize = 8;
// Sequence and segment numbers read back are below this: a record,
// segment header, segment file name or checkpoint with a number at or
// above it is damage. The journal opens only below half of it (no run
// reaches 2^62 records: 146,000 years at a million frames a second), so
// what a run writes is always read back and no count wraps around.
inline constexpr std::uint64_t kJournalNumberLimit = std::uint64_t{1} << 63;

// The bytes of one record of segment `segment`, appended to `out`.
void AppendRecord(std::uint64_t segment, const JournalRecord& record,
                  std::string& out);

// The length field of the record header at the start of `header` (at
// least kRecordHeaderSize bytes).
std::uint32_t RecordPayloadLength(std::string_view header);

// Makes the record `bytes` (as AppendRecord wrote it) one of segment
// `segment`: its checksum is computed anew.
void RebindRecord(std::uint64_t segment, std::string& bytes);

// The record whose header and payload are `bytes` (kRecordHeaderSize plus
// the header's length), when its checksum for `segment` holds and its
// payload is well formed; nothing otherwise.
std::optional<JournalRecord> ParseRecord(std::uint64_t segment,
                                         std::string_view bytes);

// The segment header: a magic text, the segment's number and size, and a
// checksum.
std::string SegmentHeader(std::uint64_t segment, std::uint64_t size);
// What a valid segment header holds.
struct SegmentHeaderFields {
  std::uint64_t number = 0;
  std::uint64_t size = 0;
};
// Nothing when `header` is not a valid segment header.
std::optional<SegmentHeaderFields> ParseSegmentHeader(std::string_view header);

// What a checkpoint records: the files of every frame up to `through` are
// on stable storage; segments numbered below `first_segment` hold nothing
// needed any more; `holds` are the consumers' claims (consumer name -> the
// first sequence number it still needs).
struct JournalCheckpoint {
  std::uint64_t through = 0;
  std::uint64_t first_segment = 0;
  std::map<std::string, std::uint64_t> holds;
};

std::string EncodeCheckpoint(const JournalCheckpoint& checkpoint);
// Nothing when `bytes` is not a whole, valid checkpoint.
std::optional<JournalCheckpoint> ParseCheckpoint(std::string_view bytes);

}  // namespace kvx

#endif  // KVX_SERVER_JOURNAL_FORMAT_H_
