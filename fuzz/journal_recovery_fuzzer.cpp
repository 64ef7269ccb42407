// Fuzzes reading the archive journal at start: a journal directory made
// from the input (a checkpoint, one to three segment files of any numbers
// whose records are well formed, carry arbitrary payloads under a valid
// checksum, or are plain bytes, each file possibly cut short as a power cut
// leaves it) is opened, recovered into the archive, recovered a second
// time, and followed from its start as the stream feed follows it; or one
// segment file as found on disk. None of it may crash, hang or read outside
// a buffer; a second recovery after a first that succeeded restores
// nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event_log.h"
#include "fakes/mem_file_system.h"
#include "fakes/recording_event_sink.h"
#include "platform/error.h"
#include "server/journal.h"
#include "server/journal_reader.h"
#include "server/journal_recovery.h"
#include "stream/journal_tail.h"

namespace {

constexpr char kJournal[] = "/p/KvxTCPIP/Journal";
constexpr char kArchive[] = "/srv/XML";
constexpr std::uint64_t kSegmentBytes = 4096;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// A frame, cancel or moved record with fields from the input; names in the
// archive directory, or (rarely) anything.
kvx::JournalRecord MakeRecord(FuzzedDataProvider& in, std::uint64_t sequence) {
  kvx::JournalRecord r;
  r.sequence = sequence;
  const int type = in.ConsumeIntegralInRange(0, 5);
  auto name = [&in]() {
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
      return in.ConsumeRandomLengthString(24);
    }
    return std::string(kArchive) + "/" +
           std::to_string(in.ConsumeIntegralInRange(0, 7)) + ".TXT";
  };
  if (type == 4) {
    r.type = kvx::JournalRecordType::kCancel;
    r.target = sequence - in.ConsumeIntegralInRange<std::uint64_t>(0, 4);
    r.target_last = r.target + in.ConsumeIntegralInRange<std::uint64_t>(0, 3);
  } else if (type == 5) {
    r.type = kvx::JournalRecordType::kMoved;
    r.target = sequence - in.ConsumeIntegralInRange<std::uint64_t>(0, 4);
    r.names = {name(), name()};
  } else {
    r.unix_ms = in.ConsumeIntegral<std::int64_t>();
    if (type > 0)
      r.request.kind =
          type == 1 ? kvx::ArchiveKind::kCom : kvx::ArchiveKind::kDiv;
    r.request.peer = in.ConsumeRandomLengthString(16);
    r.request.reply = in.ConsumeRandomLengthString(4);
    r.request.raw = in.ConsumeRandomLengthString(64);
    r.request.decoded = in.ConsumeRandomLengthString(64);
    r.names.raw = name();
    if (type > 0) r.names.decoded = name();
  }
  return r;
}

// The bytes of one segment file.
std::string MakeSegment(FuzzedDataProvider& in, std::uint64_t number,
                        std::uint64_t& sequence) {
  std::string body;
  const int records = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < records && in.remaining_bytes() > 0; ++i) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0: {  // an arbitrary payload that passes the checksum
        std::string bytes(kvx::kRecordHeaderSize, '\0');
        const std::string payload = in.ConsumeRandomLengthString(96);
        bytes += payload;
        const std::uint32_t length = static_cast<std::uint32_t>(payload.size());
        for (int b = 0; b < 4; ++b) bytes[4 + b] = char(length >> (8 * b));
        kvx::RebindRecord(number, bytes);
        body += bytes;
        break;
      }
      case 1:  // plain bytes: a stale or torn record
        body += in.ConsumeRandomLengthString(64);
        break;
      case 2:  // a sequence number out of turn
        sequence = in.ConsumeIntegral<std::uint64_t>();
        [[fallthrough]];
      default:
        kvx::AppendRecord(number, MakeRecord(in, sequence++), body);
    }
  }
  std::uint64_t size = kSegmentBytes;
  if (in.ConsumeBool()) size = in.ConsumeIntegral<std::uint64_t>();
  std::string file = kvx::SegmentHeader(number, size) + body;
  if (file.size() < kSegmentBytes && in.ConsumeBool()) {
    file.resize(kSegmentBytes, '\0');  // pre-written to its size
  }
  if (in.ConsumeBool()) {  // cut short
    file.resize(in.ConsumeIntegralInRange<std::size_t>(0, file.size()));
  }
  return file;
}

void MakeDirectories(kvx::MemFileSystem& files) {
  files.AddDirectory("/p");
  files.AddDirectory("/p/KvxTCPIP");
  files.AddDirectory(kJournal);
  files.AddDirectory("/srv");
  files.AddDirectory(kArchive);
}

void MakeJournal(FuzzedDataProvider& in, kvx::MemFileSystem& files) {
  MakeDirectories(files);
  const std::string dir = kJournal;
  if (in.ConsumeBool()) {
    kvx::JournalCheckpoint checkpoint;
    checkpoint.through = in.ConsumeIntegralInRange<std::uint64_t>(0, 20);
    checkpoint.first_segment = in.ConsumeIntegralInRange<std::uint64_t>(0, 4);
    if (in.ConsumeBool()) {
      checkpoint.holds["stream"] = in.ConsumeIntegral<std::uint64_t>();
    }
    std::string bytes = kvx::EncodeCheckpoint(checkpoint);
    if (in.ConsumeBool()) {
      bytes.resize(in.ConsumeIntegralInRange<std::size_t>(0, bytes.size()));
    }
    files.AddFile(dir + kvx::kCheckpointFile, bytes);
  }
  const int segments = in.ConsumeIntegralInRange(1, 3);
  std::uint64_t number = in.ConsumeIntegralInRange<std::uint64_t>(0, 3);
  std::uint64_t sequence = 1;
  for (int s = 0; s < segments; ++s) {
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
      number = in.ConsumeIntegral<std::uint64_t>();
    }
    files.AddFile(kvx::SegmentPath(dir, number),
                  MakeSegment(in, number, sequence));
    number += in.ConsumeIntegralInRange<std::uint64_t>(1, 2);
  }
}

kvx::JournalOptions Options() {
  kvx::JournalOptions options;
  options.directory = kJournal;
  options.segment_bytes = kSegmentBytes;
  options.max_bytes = 16 * kSegmentBytes;
  return options;
}

// Opens and recovers; false when either refused (a KvxError).
bool Recover(kvx::MemFileSystem& files, kvx::RecoverySummary& summary) {
  kvx::RecordingEventSink sink;
  kvx::EventLog events(sink);
  kvx::Journal journal(files, Options());
  try {
    journal.Open();
    summary = kvx::RecoverArchive(journal, files, events);
    return true;
  } catch (const kvx::KvxError&) {
    return false;
  }
}

// A segment file as found on disk (the seeds are cut from real journals),
// with the checksums of its header and of every record it frames made to
// hold again, so that changes to what they cover reach the parsing.
void PutSegmentFile(std::string file, bool seal, kvx::MemFileSystem& files) {
  std::uint64_t number = 1;
  if (file.size() >= kvx::kSegmentHeaderSize &&
      file.compare(0, 8, "KVXJRNL1") == 0) {
    number = 0;
    for (int b = 7; b >= 0; --b) {
      number = (number << 8) | static_cast<unsigned char>(file[8 + b]);
    }
    if (seal) {
      std::uint64_t size = 0;
      for (int b = 7; b >= 0; --b) {
        size = (size << 8) | static_cast<unsigned char>(file[16 + b]);
      }
      file.replace(0, kvx::kSegmentHeaderSize,
                   kvx::SegmentHeader(number, size));
    }
  }
  for (std::size_t at = kvx::kSegmentHeaderSize;
       seal && at + kvx::kRecordHeaderSize <= file.size();) {
    const std::uint64_t length = kvx::RecordPayloadLength(
        std::string_view(file).substr(at, kvx::kRecordHeaderSize));
    const std::uint64_t total = kvx::kRecordHeaderSize + length;
    if (length == 0 || total > file.size() - at) break;
    std::string record = file.substr(at, total);
    kvx::RebindRecord(number, record);
    file.replace(at, total, record);
    at += total;
  }
  files.AddFile(kvx::SegmentPath(kJournal, number), std::move(file));
}

}  // namespace

// The first byte chooses: odd, a journal made from the rest of the input
// (above); even, the rest is one segment file, its checksums made to hold
// again when bit 1 is set.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  kvx::MemFileSystem files;
  if ((data[0] & 1) != 0) {
    FuzzedDataProvider in(data + 1, size - 1);
    MakeJournal(in, files);
  } else {
    MakeDirectories(files);
    PutSegmentFile(
        std::string(reinterpret_cast<const char*>(data + 1), size - 1),
        (data[0] & 2) != 0, files);
  }
  {
    // Followed from the start as the stream feed follows it (bounded: it
    // never returns more records than the files can hold).
    kvx::JournalTail tail(files, kJournal, 0, 1);
    for (int n = 0; n < 4096 && tail.Next(); ++n) {
    }
    kvx::JournalReader reader(files, kJournal, 0, 1);
    for (int n = 0; n < 4096 && reader.Next(); ++n) {
    }
  }
  kvx::RecoverySummary first;
  if (!Recover(files, first)) return 0;
  kvx::RecoverySummary second;
  Check(Recover(files, second), "a second recovery succeeds");
  Check(second.restored == 0, "a second recovery restores nothing");
  return 0;
}
