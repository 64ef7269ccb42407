// MessageArchive's journaled way of writing: names reserved and recorded
// first, files created afterwards.
#include <exception>

#include "core/line_list.h"
#include "observability/metrics.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/stamps.h"
#include "server/message_archive.h"

namespace kvx {

// DESIGN: a name is taken when this run reserved it within the stamp (its
// own files of that second), and, while probing, when a file holds it. The
// directory is probed (one stat per name) only in the run's first second
// (the files of a run that ended within that second) and for the rest of
// a second in which a name was found taken on creation (another instance
// on the directory): elsewhere a taken name is rare, and the journal sends
// its frame through another round with a new number.
ArchiveNames MessageArchive::Reserve(const ArchiveRequest& request) {
  MutexLock lock(FArchiveLock);
  const std::string_view prefix =
      request.kind == ArchiveKind::kCom ? "/TCP_COM_" : "/TCP_DIV_";
  // Both files of the frame carry one stamp, taken once.
  const std::string stamp = FileStamp(clock_.Now());
  if (stamp != stamp_) {
    probe_ = stamp_.empty();
    reserved_.clear();
  }
  for (;;) {
    const int number = NextNumber(stamp);
    ArchiveNames names;
    names.raw = FileName("/TCP_COMx_", stamp, number, ".TXT");
    if (request.kind) names.decoded = FileName(prefix, stamp, number, ".XML");
    if (Taken(names.raw) || (request.kind && Taken(names.decoded))) {
      Skip(number);
      continue;
    }
    reserved_.insert(names.raw);
    if (request.kind) {
      reserved_.insert(names.decoded);
      Skip(number);  // a decoded file advances the counter
    }
    return names;
  }
}

bool MessageArchive::Taken(const std::string& name) {
  return reserved_.count(name) > 0 || (probe_ && files_.FileExists(name));
}

ArchiveOutcome MessageArchive::CreateReserved(const ArchiveRequest& request,
                                              const ArchiveNames& names,
                                              bool& taken) {
  taken = false;
  ArchiveOutcome outcome;
  outcome.names = names;
  outcome.failed = ArchiveOutcome::Failed::kRaw;
  bool raw_written = false;
  try {
    std::string raw;
    raw.reserve(request.raw.size() + 2);
    raw.append(request.raw);
    raw += "\r\n";
    taken = !files_.CreateNew(names.raw, raw, nullptr);
    raw_written = !taken;
    if (raw_written && request.kind) {
      outcome.failed = ArchiveOutcome::Failed::kDecoded;
      taken = !files_.CreateNew(names.decoded, LineListText(request.decoded),
                                nullptr);
    }
    if (!taken) outcome.failed = ArchiveOutcome::Failed::kNone;
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  using Failed = ArchiveOutcome::Failed;
  if (outcome.failed == Failed::kNone) {
    metrics_.archive_files_written.Add(request.kind ? 2 : 1);
  } else if (raw_written && outcome.failed == Failed::kDecoded &&
             (taken || request.kind == ArchiveKind::kCom)) {
    // A taken name leaves nothing; a COM frame's failed decoded file takes
    // its raw file back, so that the frame's retry writes one pair. A raw
    // file that cannot be removed stays, and counts.
    if (files_.RemoveFile(names.raw) != 0) metrics_.archive_files_written.Add();
  }
  // The raw file another kind keeps counts once its refusal is recorded
  // (ArchiveJournal): should that fail, it is removed again.
  MutexLock lock(FArchiveLock);
  if (taken) {
    probe_ = true;  // for the rest of this stamp: another writer is here
  } else if (outcome.failed != ArchiveOutcome::Failed::kNone) {
    // Not written: the names are free again.
    reserved_.erase(names.raw);
    reserved_.erase(names.decoded);
  }
  return outcome;
}

void MessageArchive::Release(const ArchiveNames& names) {
  MutexLock lock(FArchiveLock);
  reserved_.erase(names.raw);
  reserved_.erase(names.decoded);
}

MessageArchive::Mark MessageArchive::Position() {
  MutexLock lock(FArchiveLock);
  return {FFileCounter, stamp_, passed_, above_};
}

void MessageArchive::Rewind(const Mark& mark) {
  MutexLock lock(FArchiveLock);
  FFileCounter = mark.counter;
  stamp_ = mark.stamp;
  passed_ = mark.passed;
  above_ = mark.above;
}

}  // namespace kvx
