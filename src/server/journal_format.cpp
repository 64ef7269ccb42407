/*
 * Encodes and decodes the journal's on-disk forms: records, segment headers and the checkpoint.
 * All use little-endian fixed-width integers and 4-byte length-prefixed texts, each guarded by a
 * masked CRC32C. A record's checksum also covers its segment's number, so RebindRecord can move
 * framed bytes to another segment, and ParseRecord rejects bytes left from an earlier use of a
 * recycled segment. Every parser checks length, magic and checksum first, then reads through
 * PayloadReader, rejecting leftover bytes and any number at or above kJournalNumberLimit.
 */
#include "server/journal_format.h"

#include <algorithm>

#include "core/crc32c.h"

namespace kvx {
namespace {

// 8 bytes each, without their NUL.
constexpr char kSegmentMagic[] = "KVXJRNL1";
constexpr char kCheckpointMagic[] = "KVXCKPT1";

// Writes lowest byte first and drops bytes beyond `bytes`: 0x0102 written with 2 gives 02 then 01.
void PutFixed(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

std::uint64_t GetFixed(std::string_view in, int bytes) {
  std::uint64_t value = 0;
  // Walks from the highest byte down so each shift makes room for the next lower one, the inverse
  // of PutFixed.
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(in[i]);
  }
  return value;
}

void PutText(std::string& out, std::string_view text) {
  PutFixed(out, text.size(), 4);
  out += text;
}

// Reads the payload front to back; any read past its end marks it bad.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view in) : in_(in) {}
  std::uint64_t Fixed(int bytes) {
    // Fail empties the input, so every later read also fails and returns 0 or an empty text; ok_
    // never turns true again.
    if (in_.size() < static_cast<std::size_t>(bytes)) return Fail();
    const std::uint64_t value = GetFixed(in_, bytes);
    in_.remove_prefix(bytes);
    return value;
  }
  std::string Text() {
    const std::uint64_t length = Fixed(4);
    // When the length read failed, the length is 0 and the input is already empty, so an empty
    // text comes back with ok_ already false.
    if (in_.size() < length) {
      Fail();
      return {};
    }
    std::string text(in_.substr(0, length));
    in_.remove_prefix(length);
    return text;
  }
  // True when everything was read, and nothing more is left.
  bool Done() const { return ok_ && in_.empty(); }
  bool ok() const { return ok_; }

 private:
  std::uint64_t Fail() {
    ok_ = false;
    in_ = {};
    return 0;
  }
  std::string_view in_;
  bool ok_ = true;
};

std::uint8_t KindCode(const std::optional<ArchiveKind>& kind) {
  // The codes are 0 for no kind, 1 for kCom and 2 for any other kind; GetFrame rejects codes above
  // 2.
  if (!kind) return 0;
  return *kind == ArchiveKind::kCom ? 1 : 2;
}

void PutFrame(const JournalRecord& record, std::string& out) {
  const ArchiveRequest& r = record.request;
  // The layout is an 8-byte time, a 1-byte kind code, then eight length-prefixed texts; GetFrame
  // reads them in this same order.
  PutFixed(out, static_cast<std::uint64_t>(record.unix_ms), 8);
  PutFixed(out, KindCode(r.kind), 1);
  for (const std::string* text :
       {&r.peer, &r.reply, &r.type, &r.tag, &record.names.raw,
        &record.names.decoded, &r.raw, &r.decoded}) {
    PutText(out, *text);
  }
}

bool GetFrame(PayloadReader& in, JournalRecord& record) {
  ArchiveRequest& r = record.request;
  record.unix_ms = static_cast<std::int64_t>(in.Fixed(8));
  const std::uint64_t kind = in.Fixed(1);
  if (kind > 2) return false;
  if (kind != 0) r.kind = kind == 1 ? ArchiveKind::kCom : ArchiveKind::kDiv;
  for (std::string* text :
       {&r.peer, &r.reply, &r.type, &r.tag, &record.names.raw,
        &record.names.decoded, &r.raw, &r.decoded}) {
    *text = in.Text();
  }
  // A failed text read is not seen here; ParseRecord's Done check rejects it.
  return true;
}

std::uint32_t RecordCrc(std::uint64_t segment, std::string_view framed) {
  std::string number;
  // The segment number goes first, so identical record bytes get a different checksum in another
  // segment.
  PutFixed(number, segment, 8);
  // The length field and the payload: everything after the checksum.
  return Crc32cExtend(Crc32c(number), framed.substr(4));
}

}  // namespace

void AppendRecord(std::uint64_t segment, const JournalRecord& record,
                  std::string& out) {
  // out may already hold earlier records; start marks where this one begins.
  const std::size_t start = out.size();
  // This is a placeholder: the checksum (4 bytes) and payload length (4) are filled in once the
  // payload size is known.
  PutFixed(out, 0, kRecordHeaderSize);  // checksum and length, below
  PutFixed(out, static_cast<std::uint8_t>(record.type), 1);
  PutFixed(out, record.sequence, 8);
  if (record.type == JournalRecordType::kFrame) {
    PutFrame(record, out);
  } else {
    PutFixed(out, record.target, 8);
    if (record.type == JournalRecordType::kCancel) {
      // A target_last below target is stored as target: target 7 with target_last 0 is written as
      // the range 7 to 7.
      PutFixed(out, std::max(record.target, record.target_last), 8);
    }
    if (record.type == JournalRecordType::kMoved) {
      PutText(out, record.names.raw);
      PutText(out, record.names.decoded);
    }
  }
  std::string header;
  PutFixed(header, 0, 4);  // the checksum, below
  // The length counts only the payload after the header; the checksum stays zero until the length
  // is in place, because RecordCrc covers the length field.
  PutFixed(header, out.size() - start - kRecordHeaderSize, 4);
  out.replace(start, kRecordHeaderSize, header);
  const std::uint32_t crc =
      Crc32cMask(RecordCrc(segment, std::string_view(out).substr(start)));
  header.clear();
  PutFixed(header, crc, 4);
  out.replace(start, 4, header);
}

// Recomputes only the checksum for another segment number; the length and payload stay as framed.
void RebindRecord(std::uint64_t segment, std::string& bytes) {
  std::string crc;
  PutFixed(crc, Crc32cMask(RecordCrc(segment, bytes)), 4);
  bytes.replace(0, 4, crc);
}

std::uint32_t RecordPayloadLength(std::string_view header) {
  return static_cast<std::uint32_t>(GetFixed(header.substr(4), 4));
}

std::optional<JournalRecord> ParseRecord(std::uint64_t segment,
                                         std::string_view bytes) {
  // The size check comes first so the length field can be read, and the bytes must be exactly one
  // record with nothing after it.
  if (bytes.size() < kRecordHeaderSize ||
      bytes.size() != kRecordHeaderSize + RecordPayloadLength(bytes) ||
      Crc32cUnmask(static_cast<std::uint32_t>(GetFixed(bytes, 4))) !=
          RecordCrc(segment, bytes)) {
    return std::nullopt;
  }
  PayloadReader in(bytes.substr(kRecordHeaderSize));
  JournalRecord record;
  const std::uint64_t type = in.Fixed(1);
  record.sequence = in.Fixed(8);
  if (type == static_cast<std::uint8_t>(JournalRecordType::kFrame)) {
    if (!GetFrame(in, record)) return std::nullopt;
  } else if (type == static_cast<std::uint8_t>(JournalRecordType::kCancel) ||
             type == static_cast<std::uint8_t>(JournalRecordType::kMoved)) {
    record.type = static_cast<JournalRecordType>(type);
    record.target = in.Fixed(8);
    if (record.type == JournalRecordType::kCancel) {
      record.target_last = in.Fixed(8);
      // Inverted ranges are rejected; AppendRecord never writes one.
      if (record.target_last < record.target) return std::nullopt;
    }
    if (record.type == JournalRecordType::kMoved) {
      record.names.raw = in.Text();
      record.names.decoded = in.Text();
    }
  } else {
    return std::nullopt;
  }
  // Done also rejects records with bytes left over or a read past the end.
  if (!in.Done() || record.sequence >= kJournalNumberLimit ||
      record.target >= kJournalNumberLimit ||
      record.target_last >= kJournalNumberLimit) {
    return std::nullopt;
  }
  return record;
}

// The header is 32 bytes: magic, number, size, 4 zero bytes, then a checksum of the first 28.
std::string SegmentHeader(std::uint64_t segment, std::uint64_t size) {
  std::string header(kSegmentMagic, 8);
  PutFixed(header, segment, 8);
  PutFixed(header, size, 8);
  PutFixed(header, 0, 4);
  PutFixed(header, Crc32cMask(Crc32c(header)), 4);
  return header;
}

std::optional<SegmentHeaderFields> ParseSegmentHeader(std::string_view header) {
  // The 4 reserved bytes are covered by the checksum but not required to be zero.
  if (header.size() < kSegmentHeaderSize ||
      header.substr(0, 8) != std::string_view(kSegmentMagic, 8) ||
      Crc32cUnmask(static_cast<std::uint32_t>(
          GetFixed(header.substr(28), 4))) != Crc32c(header.substr(0, 28))) {
    return std::nullopt;
  }
  const SegmentHeaderFields fields{GetFixed(header.substr(8), 8),
                                   GetFixed(header.substr(16), 8)};
  if (fields.number >= kJournalNumberLimit) return std::nullopt;
  return fields;
}

std::string EncodeCheckpoint(const JournalCheckpoint& checkpoint) {
  // The layout is magic, through, first_segment, a 4-byte hold count, each hold as a name and an
  // 8-byte sequence, then a checksum of everything before it.
  std::string out(kCheckpointMagic, 8);
  PutFixed(out, checkpoint.through, 8);
  PutFixed(out, checkpoint.first_segment, 8);
  PutFixed(out, checkpoint.holds.size(), 4);
  for (const auto& [consumer, sequence] : checkpoint.holds) {
    PutText(out, consumer);
    PutFixed(out, sequence, 8);
  }
  PutFixed(out, Crc32cMask(Crc32c(out)), 4);
  return out;
}

std::optional<JournalCheckpoint> ParseCheckpoint(std::string_view bytes) {
  // 12 bytes is the magic and checksum with nothing between; a payload that is too short then
  // fails in the reader.
  if (bytes.size() < 12 ||
      bytes.substr(0, 8) != std::string_view(kCheckpointMagic, 8) ||
      Crc32cUnmask(static_cast<std::uint32_t>(
          GetFixed(bytes.substr(bytes.size() - 4), 4))) !=
          Crc32c(bytes.substr(0, bytes.size() - 4))) {
    return std::nullopt;
  }
  PayloadReader in(bytes.substr(8, bytes.size() - 12));
  JournalCheckpoint checkpoint;
  checkpoint.through = in.Fixed(8);
  checkpoint.first_segment = in.Fixed(8);
  const std::uint64_t holds = in.Fixed(4);
  // Stops early once a read fails, so a large count cannot loop past the data; a repeated consumer
  // name keeps its last sequence.
  for (std::uint64_t i = 0; i < holds && in.ok(); ++i) {
    std::string consumer = in.Text();
    checkpoint.holds[consumer] = in.Fixed(8);
  }
  if (!in.Done() || checkpoint.through >= kJournalNumberLimit ||
      checkpoint.first_segment >= kJournalNumberLimit) {
    return std::nullopt;
  }
  for (const auto& [consumer, from] : checkpoint.holds) {
    // A hold from 0 is rejected along with out-of-range ones.
    if (from == 0 || from >= kJournalNumberLimit) return std::nullopt;
  }
  return checkpoint;
}

}  // namespace kvx
