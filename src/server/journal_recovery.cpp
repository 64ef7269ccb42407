#include "server/journal_recovery.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/event_log.h"
#include "core/line_list.h"
#include "platform/file_system.h"
#include "server/journal.h"
#include "server/journal_reader.h"
#include "server/server_texts.h"

namespace kvx {
namespace {

enum class Found { kMissing, kSame, kTorn, kOther };

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Our bytes, cut short or with zeros where a power cut lost data blocks.
bool IsTornCopy(const std::string& found, const std::string& expected) {
  if (found.size() > expected.size()) return false;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i] != expected[i] && found[i] != '\0') return false;
  }
  return true;
}

// Where the number of an archive name lies: between the last '_' and the
// extension of its last path component; without a '_' there, an empty
// number just before the extension (or at the end, without one). A name
// the journal holds is one the program made, but it is read back from a
// disk, so any text is taken.
struct NumberSpan {
  std::size_t start;
  std::size_t end;
};
NumberSpan NumberSpanOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < base) dot = name.size();
  const std::size_t underscore =
      dot == base ? std::string::npos : name.rfind('_', dot - 1);
  if (underscore == std::string::npos || underscore < base) return {dot, dot};
  return {underscore + 1, dot};
}

// `name` with its number set to `number` ("_<number>" added where it has
// none).
std::string Renumbered(const std::string& name, int number) {
  const NumberSpan span = NumberSpanOf(name);
  const std::string prefix =
      span.start == span.end && (span.start == 0 || name[span.start - 1] != '_')
          ? "_"
          : "";
  return name.substr(0, span.start) + prefix + std::to_string(number) +
         name.substr(span.end);
}

int NumberOf(const std::string& name) {
  const NumberSpan span = NumberSpanOf(name);
  try {
    return std::stoi(name.substr(span.start, span.end - span.start));
  } catch (const std::exception&) {
    return 0;
  }
}

struct FrameFiles {
  std::string name;
  std::string bytes;
  Found found = Found::kMissing;
};

// The files a frame record asks for under `names`, with their bytes.
std::vector<FrameFiles> FilesOf(const JournalRecord& record,
                                const ArchiveNames& names) {
  std::vector<FrameFiles> files = {{names.raw, record.request.raw + "\r\n"}};
  if (!names.decoded.empty()) {
    files.push_back({names.decoded, LineListText(record.request.decoded)});
  }
  return files;
}

class Recovery {
 public:
  Recovery(Journal& journal, FileSystem& files, EventLog& events)
      : journal_(journal), files_(files), events_(events) {}

  RecoverySummary Run();

 private:
  void Collect();
  void Restore(const JournalRecord& record);
  void RemoveCancelled(const JournalRecord& record);
  Found Inspect(const std::string& name, const std::string& expected);
  void Move(const JournalRecord& record, std::vector<FrameFiles>& files);
  ArchiveNames NextFree(const ArchiveNames& names);
  void Write(FrameFiles& file);

  Journal& journal_;
  FileSystem& files_;
  EventLog& events_;
  std::uint64_t from_ = 0;
  std::uint64_t end_ = 0;
  bool Cancelled(std::uint64_t sequence) const;

  std::map<std::uint64_t, std::uint64_t> cancelled_;  // first -> last
  std::map<std::uint64_t, ArchiveNames> moved_;
  std::set<std::string> claimed_;      // every name a record holds
  std::set<std::string> directories_;  // of the files written
  RecoverySummary summary_;
  std::uint64_t temporary_ = 0;
};

RecoverySummary Recovery::Run() {
  from_ = journal_.opened().through + 1;
  end_ = journal_.opened_last();
  if (end_ < from_) return summary_;
  journal_.SetUnbounded(true);
  Collect();
  const auto reader = journal_.ReadFrom(from_);
  while (const auto record = reader->Next()) {
    if (record->sequence > end_) break;
    if (record->type != JournalRecordType::kFrame) continue;
    if (Cancelled(record->sequence)) {
      RemoveCancelled(*record);
      continue;
    }
    ++summary_.records;
    Restore(*record);
  }
  for (const std::string& dir : directories_) files_.SyncFileSystem(dir);
  journal_.Checkpoint(journal_.durable_sequence());
  journal_.SetUnbounded(false);
  return summary_;
}

// The cancels and moves of the records, and every name a frame that is not
// cancelled holds (or a move gave it).
void Recovery::Collect() {
  std::map<std::uint64_t, ArchiveNames> frames;
  const auto reader = journal_.ReadFrom(from_);
  while (const auto record = reader->Next()) {
    if (record->sequence > end_) break;
    switch (record->type) {
      case JournalRecordType::kCancel:
        cancelled_[record->target] =
            std::max(cancelled_[record->target], record->target_last);
        break;
      case JournalRecordType::kMoved:
        moved_[record->target] = record->names;
        break;
      case JournalRecordType::kFrame:
        frames[record->sequence] = record->names;
        break;
    }
  }
  const auto claim = [this](const ArchiveNames& names) {
    claimed_.insert(names.raw);
    if (!names.decoded.empty()) claimed_.insert(names.decoded);
  };
  for (const auto& [sequence, names] : frames) {
    if (!Cancelled(sequence)) claim(names);
  }
  for (const auto& [sequence, names] : moved_) claim(names);
}

bool Recovery::Cancelled(std::uint64_t sequence) const {
  auto it = cancelled_.upper_bound(sequence);
  while (it != cancelled_.begin()) {
    --it;
    if (it->second >= sequence) return true;
  }
  return false;
}

// A cancelled attempt wrote no file that stays; a copy of its bytes under
// one of its names (a removal the power cut undid) goes, unless another
// record holds that name.
void Recovery::RemoveCancelled(const JournalRecord& record) {
  std::vector<FrameFiles> files = FilesOf(record, record.names);
  for (const FrameFiles& file : files) {
    if (claimed_.count(file.name)) continue;
    const Found found = Inspect(file.name, file.bytes);
    if (found == Found::kSame || found == Found::kTorn) {
      files_.RemoveFile(file.name);
      directories_.insert(DirectoryOf(file.name));
    }
  }
}

void Recovery::Restore(const JournalRecord& record) {
  const auto moved = moved_.find(record.sequence);
  std::vector<FrameFiles> files =
      FilesOf(record, moved == moved_.end() ? record.names : moved->second);
  bool other = false;
  for (FrameFiles& file : files) {
    file.found = Inspect(file.name, file.bytes);
    other = other || file.found == Found::kOther;
  }
  if (other) {
    Move(record, files);
    return;
  }
  for (FrameFiles& file : files) {
    if (file.found != Found::kSame) Write(file);
  }
}

Found Recovery::Inspect(const std::string& name, const std::string& expected) {
  if (!files_.FileExists(name)) return Found::kMissing;
  const std::string found = files_.ReadFile(name);
  if (found == expected) return Found::kSame;
  return IsTornCopy(found, expected) ? Found::kTorn : Found::kOther;
}

// A missing file is created exclusively; a torn copy of ours is replaced
// whole (written under a temporary name, then renamed over it).
void Recovery::Write(FrameFiles& file) {
  const std::string dir = DirectoryOf(file.name);
  if (file.found == Found::kMissing) {
    if (!files_.CreateNew(file.name, file.bytes, nullptr)) {
      throw KvxError(CannotCreateFileMessage(file.name, EEXIST));
    }
  } else {
    const std::string temp = dir + "/" + kTemporaryFilePrefix + "journal-" +
                             std::to_string(++temporary_);
    files_.WriteFile(temp, file.bytes);
    files_.RenameFile(temp, file.name);
  }
  directories_.insert(dir);
  ++summary_.restored;
}

// The pair goes to the next free number; the move is durable in the journal
// before its files exist, so that a second recovery finds them there.
void Recovery::Move(const JournalRecord& record,
                    std::vector<FrameFiles>& files) {
  ArchiveNames names;
  names.raw = files[0].name;
  if (files.size() > 1) names.decoded = files[1].name;
  const ArchiveNames target = NextFree(names);
  std::vector<JournalRecord> moves(1);
  moves[0].type = JournalRecordType::kMoved;
  moves[0].target = record.sequence;
  moves[0].names = target;
  journal_.Append(moves);
  journal_.Commit();
  const std::string taken =
      files[0].found == Found::kOther ? files[0].name : files[1].name;
  for (FrameFiles& file : files) {
    if (file.found == Found::kSame || file.found == Found::kTorn) {
      files_.RemoveFile(file.name);  // our copy under the old name
      directories_.insert(DirectoryOf(file.name));
    }
    file.name = &file == &files[0] ? target.raw : target.decoded;
    file.found = Found::kMissing;
    Write(file);
  }
  moved_[record.sequence] = target;
  events_.WriteEventLog(JournalMovedText(taken, target), EventType::kWarning,
                        kJournalMoved);
}

// The next number after the frame's own (round 1..10000, then above 10000)
// whose names are free and held by no record.
ArchiveNames Recovery::NextFree(const ArchiveNames& names) {
  int own = NumberOf(names.raw);
  if (own < kFirstFileNumber) own = kLastFileNumber;
  const auto free = [&](const std::string& name) {
    return name.empty() || (!claimed_.count(name) && !files_.FileExists(name));
  };
  bool above = own > kLastFileNumber;
  int number = own;
  for (;;) {
    if (above) {
      number = std::max(number, kLastFileNumber) + 1;
    } else {
      number = number >= kLastFileNumber ? kFirstFileNumber : number + 1;
      if (number == own) {
        above = true;
        number = kLastFileNumber + 1;
      }
    }
    ArchiveNames candidate{Renumbered(names.raw, number),
                           names.decoded.empty()
                               ? std::string()
                               : Renumbered(names.decoded, number)};
    if (free(candidate.raw) && free(candidate.decoded)) {
      claimed_.insert(candidate.raw);
      if (!candidate.decoded.empty()) claimed_.insert(candidate.decoded);
      return candidate;
    }
  }
}

}  // namespace

RecoverySummary RecoverArchive(Journal& journal, FileSystem& files,
                               EventLog& events) {
  return Recovery(journal, files, events).Run();
}

}  // namespace kvx
