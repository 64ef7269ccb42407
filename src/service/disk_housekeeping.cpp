/*
 * Looks after the disk space used by the archive and log directories. Start runs once: it removes
 * temporary leftovers, checks free space and free inodes, then deletes files older than the
 * retention days. Tick checks again after each minute and sweeps again when the local date
 * changes. CheckFreeSpace keeps an atomic "below" flag for each directory and measure, so an event
 * entry is written only when a figure crosses its mark. It also publishes the archive's free
 * bytes, which other threads read through ArchiveFreeBytes and BelowMark.
 */
#include "service/disk_housekeeping.h"

#include <exception>
#include <utility>

#include "core/cat.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "service/service_texts.h"

namespace kvx {
namespace {

// This is in milliseconds, compared against TickCount, which gives one check per minute.
constexpr std::uint32_t kCheckIntervalMs = 60000;
// Free bytes are divided by this and truncated: 1.5 MiB free counts as 1 MB against the mark.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Skips decimal digits from `at`; false when there are none.
bool Digits(std::string_view name, std::size_t& at) {
  const std::size_t start = at;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
  // When there are no digits, `at` stays at `start` and the caller rejects the name.
  return at > start;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr clamps its length, so a text shorter than the prefix simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// prefix + digits + [ "_" + digits ] + extension, exactly.
bool NameForm(std::string_view name, std::string_view prefix, bool numbered,
              std::string_view extension) {
  if (!StartsWith(name, prefix)) return false;
  std::size_t at = prefix.size();
  if (!Digits(name, at)) return false;
  if (numbered) {
    if (at >= name.size() || name[at] != '_') return false;
    ++at;
    if (!Digits(name, at)) return false;
  }
  // For "TCP_COM_12_3.XML" with prefix "TCP_COM_" and numbered set: the digits "12", then "_",
  // then "3", and the rest ".XML" matches. The extension comparison is case-sensitive, so ".xml"
  // does not match.
  return name.substr(at) == extension;
}

// Seconds of the local calendar since 1 January 1970, for ages in days.
std::int64_t CivilSeconds(const LocalTime& t) {
  // Days from civil (proleptic Gregorian), after H. Hinnant.
  const int y = t.year - (t.month <= 2 ? 1 : 0);
  // Subtracting 399 makes the division round down for negative years.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // This shifts the months so that March is 0 and February is 11: January gives 10.
  const int mp = (t.month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + t.day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked through for 1 January 1970: y=1969, era=4, yoe=369, doy=306, doe=135080, so 584388 +
  // 135080 − 719468 = 0.
  const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
  // Both sides of an age are local wall-clock times, so no time zone is involved.
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

bool SameDate(const LocalTime& a, const LocalTime& b) {
  // Only the date counts, so Tick sweeps once on the first tick of each new local day.
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

}  // namespace

bool IsArchiveName(std::string_view name) {
  return NameForm(name, "TCP_COMx_", true, ".TXT") ||
         NameForm(name, "TCP_COM_", true, ".XML") ||
         NameForm(name, "TCP_DIV_", true, ".XML");
}

bool IsLogName(std::string_view name) {
  return NameForm(name, "TCP_IC", false, ".txt") ||
         NameForm(name, "TCP_EX_", false, ".txt") ||
         NameForm(name, "TCP_LE_", false, ".txt") ||
         NameForm(name, "TCP_ST_", false, ".txt");
}

DiskHousekeeping::DiskHousekeeping(
    const Settings& settings, FileSystem& files, Clock& clock, EventLog& events,
    std::string logs_directory, std::function<std::string()> traffic_log_in_use)
    : settings_(settings),
      files_(files),
      clock_(clock),
      events_(events),
      logs_directory_(std::move(logs_directory)),
      traffic_log_in_use_(std::move(traffic_log_in_use)) {}

// Both are catch boundaries: the start and the timers go on whatever the
// disk does.
void DiskHousekeeping::Start() {
  // Leftovers go first, so the first free-space check already counts the space they freed.
  try {
    RemoveLeftovers();
    CheckFreeSpace();
    Sweep();
  } catch (const std::exception& e) {
    // An exception skips the steps after the one that threw; the checks and sweeps still run later
    // through Tick.
    events_.WriteEventLog(e.what(), EventType::kWarning, kHousekeepingFailed);
  }
}

void DiskHousekeeping::Tick() {
  try {
    // last_check_ is set at the start of CheckFreeSpace, so a check that throws still waits a full
    // minute before it runs again.
    if (clock_.TickCount() - last_check_ >= kCheckIntervalMs) CheckFreeSpace();
    // Sweep stamps last_sweep_ before it works, so a sweep that throws is not retried until the
    // next date.
    if (!SameDate(clock_.Now(), last_sweep_)) Sweep();
  } catch (const std::exception& e) {
    events_.WriteEventLog(e.what(), EventType::kWarning, kHousekeepingFailed);
  }
}

std::optional<std::uint64_t> DiskHousekeeping::ArchiveFreeBytes() const {
  const std::int64_t free = archive_free_.load();
  // The value −1 is the stored "unknown" state, set when the archive figure cannot be read.
  if (free < 0) return std::nullopt;
  return static_cast<std::uint64_t>(free);
}

// One entry when a directory goes below a mark and one when it rises above
// again; a figure that cannot be read keeps the state it had.
void DiskHousekeeping::CheckFreeSpace() {
  last_check_ = clock_.TickCount();
  const std::string directories[2] = {settings_.FOutputDirectory,
                                      logs_directory_};
  for (int i = 0; i < 2; ++i) {
    // An empty setting is measured at "/", but entries still name the directory as it is
    // configured.
    const std::string& dir = directories[i].empty() ? "/" : directories[i];
    const std::optional<std::uint64_t> free = files_.FreeBytes(dir);
    if (i == 0) {
      // Only the archive directory's free bytes are published.
      archive_free_.store(free ? static_cast<std::int64_t>(*free) : -1);
    }
    // A mark a reload turned off leaves no directory below it.
    if (settings_.FMinFreeDiskMB <= 0) {
      below_[i].store(false);
    } else if (free) {
      // The comparison is in whole MiB: with a mark of 500 and 499.9 MiB free, the figure is 499,
      // which is below the mark.
      CrossMark(below_[i], directories[i], *free / kMiB,
                static_cast<std::uint64_t>(settings_.FMinFreeDiskMB), kDiskLow,
                kDiskOk, " MB");
    }
    const std::optional<std::uint64_t> inodes = files_.FreeInodes(dir);
    if (settings_.FMinFreeInodes <= 0) {
      inodes_below_[i].store(false);
    } else if (inodes) {
      // Inodes are compared as a raw count, with no unit conversion.
      CrossMark(inodes_below_[i], directories[i], *inodes,
                static_cast<std::uint64_t>(settings_.FMinFreeInodes),
                kInodesLow, kInodesOk, " inodes");
    }
  }
}

void DiskHousekeeping::CrossMark(std::atomic<bool>& below,
                                 const std::string& directory,
                                 std::uint64_t free, std::uint64_t mark,
                                 const EntryKind& low, const EntryKind& ok,
                                 std::string_view unit) {
  const std::string free_text = std::to_string(free);
  // A figure equal to the mark counts as above it. An entry is written only on a change of state,
  // so a directory that stays low logs once.
  if (free < mark && !below.load()) {
    below.store(true);
    events_.WriteEventLog(
        Cat({low.text, directory, ": ", free_text, unit, kFreeEnd,
             kMinimumMiddle, std::to_string(mark), unit}),
        EventType::kWarning, low);
  } else if (free >= mark && below.load()) {
    below.store(false);
    events_.WriteEventLog(
        Cat({ok.text, directory, ": ", free_text, unit, kFreeEnd}),
        EventType::kInformation, ok);
  }
}

void DiskHousekeeping::Sweep() {
  last_sweep_ = clock_.Now();
  // A retention below one day turns that sweep off.
  if (settings_.FArchiveRetentionDays >= 1) {
    SweepDirectory(settings_.FOutputDirectory, settings_.FArchiveRetentionDays,
                   IsArchiveName, {});
  }
  if (settings_.FLogRetentionDays >= 1) {
    SweepDirectory(logs_directory_, settings_.FLogRetentionDays, IsLogName,
                   traffic_log_in_use_ ? traffic_log_in_use_() : std::string());
  }
}

void DiskHousekeeping::SweepDirectory(
    const std::string& directory, int days,
    const std::function<bool(std::string_view)>& matches,
    const std::string& keep) {
  const std::int64_t now = CivilSeconds(clock_.Now());
  const std::int64_t max_age = std::int64_t{days} * 86400;
  int removed = 0;
  int failed = 0;
  std::string first_failure;
  for (const DirectoryEntry& entry : files_.ListFiles(directory)) {
    if (!matches(entry.name)) continue;
    const std::string path = directory + "/" + entry.name;
    // A file exactly `days` old is kept: with 7 days, an age of 604800 s stays and one more second
    // removes it. A modification time in the future gives a negative age and the file is kept.
    if (path == keep || now - CivilSeconds(entry.modified) <= max_age) continue;
    if (const int err = files_.RemoveFile(path)) {
      // Every failure is counted, but only the first one's text is kept for the entry.
      if (failed++ == 0) {
        first_failure = entry.name + ": " + SystemErrorText(err);
      }
    } else {
      ++removed;
    }
  }
  if (removed > 0) {
    events_.WriteEventLog(
        Cat({kSweptText, std::to_string(removed), kSweptMiddle, directory}),
        EventType::kInformation, kOldFilesRemoved);
  }
  if (failed > 0) {
    events_.WriteEventLog(
        Cat({kSweepFailedText, std::to_string(failed), kSweepFailedMiddle,
             directory, kSweepFailedFirst, first_failure}),
        EventType::kWarning, kOldFilesKept);
  }
}

// Temporary files of archive files a crash interrupted: never archive
// names, never read by anyone, removed whole.
void DiskHousekeeping::RemoveLeftovers() {
  const std::string& directory = settings_.FOutputDirectory;
  int removed = 0;
  for (const DirectoryEntry& entry : files_.ListFiles(directory)) {
    // Any name with the prefix is removed whatever its age. A removal that fails is neither
    // counted nor logged, and the file stays.
    if (StartsWith(entry.name, kTemporaryFilePrefix) &&
        files_.RemoveFile(directory + "/" + entry.name) == 0) {
      ++removed;
    }
  }
  if (removed > 0) {
    events_.WriteEventLog(
        Cat({kSweptText, std::to_string(removed), kLeftoversMiddle, directory}),
        EventType::kInformation, kLeftoversRemoved);
  }
}

}  // namespace kvx
