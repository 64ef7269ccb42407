/*
 * Drives DiskHousekeeping with an in-memory file system, a fake clock counted in milliseconds and
 * a sink that records each event, then checks what it reports and what it deletes. Start runs a
 * first free-space check, removes temporary leftovers and sweeps old files. Tick repeats the space
 * check once 60000 ms have passed since the last one, and sweeps again on the first tick of a new
 * day. Settings changed on the fixture between ticks take effect at the next tick. Free bytes and
 * free inodes are tracked apart for each of the two directories, so each crossing of a mark gives
 * one event.
 */
#include "service/disk_housekeeping.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/event_log.h"
#include "core/settings.h"
#include "fakes/fake_clock.h"
#include "fakes/mem_file_system.h"
#include "fakes/recording_event_sink.h"
#include "platform/error.h"
#include "service/service_texts.h"

namespace kvx {
namespace {

constexpr char kXml[] = "/opt/k/KvxTCPIP/XML";
constexpr char kLogs[] = "/opt/k/KvxTCPIP/Logs";
// Tests set free space in whole MiB and expect the same figure back in MB. For example, 700 * kMiB
// is reported as "700 MB".
constexpr std::uint64_t kMiB = 1024 * 1024;
const LocalTime kNow{2026, 3, 10, 12, 0, 0, 0};

// Only the day and second fields move, with no carry. DaysBefore(3, -1) is one second older than
// three days, and DaysBefore(-1) is one day later than kNow.
LocalTime DaysBefore(int days, int extra_seconds = 0) {
  // Within March 2026 for the cases below.
  LocalTime t = kNow;
  t.day -= days;
  t.second += extra_seconds;
  return t;
}

class DiskHousekeepingTest : public ::testing::Test {
 protected:
  // Creates the directory chain down to both watched directories. Both the clock and the file
  // system take kNow as the current time, so file ages are measured from the same instant.
  DiskHousekeepingTest() {
    for (const char* d : {"/opt", "/opt/k", "/opt/k/KvxTCPIP", kXml, kLogs}) {
      files_.AddDirectory(d);
    }
    settings_.FOutputDirectory = kXml;
    clock_.SetNow(kNow);
    files_.SetNow(kNow);
  }
  // Adds a one-byte file and then sets its modification time; the sweep tests control a file's age
  // through this.
  void Add(const std::string& path, const LocalTime& modified) {
    files_.AddFile(path, "x");
    files_.SetModified(path, modified);
  }

  Settings settings_;
  MemFileSystem files_;
  FakeClock clock_;
  RecordingEventSink sink_;
  // events_ writes to sink_, which is declared just above it and so is already built.
  EventLog events_{sink_};
  std::string in_use_ = std::string(kLogs) + "/TCP_IC0103202612000031.txt";
  // Built last, from the members above. The logs directory is passed directly, while the archive
  // directory comes from FOutputDirectory. The lambda reads in_use_ on each call and so names the
  // traffic log that a sweep must keep.
  DiskHousekeeping housekeeping_{settings_, files_, clock_,
                                 events_,   kLogs,  [this] { return in_use_; }};
};

TEST(DiskNamesTest, KnowsTheArchiveAndLogForms) {
  // Recognition is exact. An archive name needs its prefix, the extension that goes with that
  // prefix, and a non-empty trailing number. Lower case is refused, and a .bak suffix or a
  // temporary name is neither kind. Log names are TCP_IC, TCP_EX_, TCP_LE_ or TCP_ST_ with
  // something after the prefix; TCP_HS_ and a bare TCP_IC are not log names.
  const struct {
    const char* name;
    bool archive, log;
  } kCases[] = {
      {"TCP_COMx_2505201014030757_1.TXT", true, false},
      {"TCP_COM_2505201014030757_10001.XML", true, false},
      {"TCP_DIV_1_2.XML", true, false},
      {"TCP_COMx_2505201014030757_1.XML", false, false},
      {"TCP_COM_2505201014030757.XML", false, false},
      {"TCP_COM_2505201014030757_.XML", false, false},
      {"TCP_DIV_25052010_1.XML.bak", false, false},
      {"tcp_div_1_2.xml", false, false},
      {".kvx-tmp-12-3", false, false},
      {"TCP_IC2505201014030757.txt", false, true},
      {"TCP_EX_2505201014030757.txt", false, true},
      {"TCP_LE_1.txt", false, true},
      {"TCP_ST_1.txt", false, true},
      {"TCP_HS_1.txt", false, false},
      {"TCP_IC.txt", false, false},
      {"KvxTCPServer.log", false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsArchiveName(c.name), c.archive) << c.name;
    EXPECT_EQ(IsLogName(c.name), c.log) << c.name;
  }
}

// One warning going below the mark, one information entry rising above
// it, per directory; checked at start and then once a minute.
TEST_F(DiskHousekeepingTest, FreeSpaceMarkCrossesDownAndUpOnceEach) {
  // Set on /opt, the figure also applies to both directories below it, as ArchiveFreeBytes shows.
  files_.SetFreeBytes("/opt", 5000 * kMiB);
  housekeeping_.Start();
  EXPECT_TRUE(sink_.Texts().empty());
  EXPECT_EQ(housekeeping_.ArchiveFreeBytes(), 5000 * kMiB);

  // 700 MiB is below the default mark of 1024 MB named in the text. The tick 1 ms short of a
  // minute does not check; the tick after it does.
  files_.SetFreeBytes(kXml, 700 * kMiB);
  clock_.Advance(59999);
  housekeeping_.Tick();
  EXPECT_TRUE(sink_.Texts().empty()) << "not before a minute has passed";
  clock_.Advance(1);
  housekeeping_.Tick();
  ASSERT_EQ(sink_.Events().size(), 1u);
  EXPECT_EQ(sink_.Events()[0].type, EventType::kWarning);
  EXPECT_EQ(sink_.Texts()[0], std::string(kDiskLowText) + kXml +
                                  ": 700 MB vrij, minimum 1024 MB");
  EXPECT_TRUE(housekeeping_.BelowMark());

  for (int i = 0; i < 3; ++i) {
    clock_.Advance(60000);
    housekeeping_.Tick();
  }
  EXPECT_EQ(sink_.Texts().size(), 1u) << "still below: nothing more";

  // Exactly 1024 MiB counts as back above the mark, so only free space strictly below the minimum
  // is low.
  files_.SetFreeBytes(kXml, 1024 * kMiB);
  clock_.Advance(60000);
  housekeeping_.Tick();
  ASSERT_EQ(sink_.Events().size(), 2u);
  EXPECT_EQ(sink_.Events()[1].type, EventType::kInformation);
  EXPECT_EQ(sink_.Texts()[1],
            std::string(kDiskOkText) + kXml + ": 1024 MB vrij");
  EXPECT_FALSE(housekeeping_.BelowMark());

  // The logs' directory has its own state; 0 switches the mark off.
  files_.SetFreeBytes(kLogs, 10 * kMiB);
  clock_.Advance(60000);
  housekeeping_.Tick();
  ASSERT_EQ(sink_.Texts().size(), 3u);
  EXPECT_EQ(sink_.Texts()[2], std::string(kDiskLowText) + kLogs +
                                  ": 10 MB vrij, minimum 1024 MB");
  // With the minimum at 0, even zero free bytes raise nothing, and the logs directory, still at 10
  // MiB, gives no further event either.
  settings_.FMinFreeDiskMB = 0;
  files_.SetFreeBytes(kXml, 0);
  clock_.Advance(60000);
  housekeeping_.Tick();
  EXPECT_EQ(sink_.Texts().size(), 3u);
}

// Free inodes are watched beside the free bytes: small files use up the
// inodes of an ext4 file system long before its bytes. Each mark and each
// directory has its own state; a file system without an inode limit (no
// figure) is not watched.
TEST_F(DiskHousekeepingTest, FreeInodesMarkCrossesDownAndUpOnceEach) {
  files_.SetFreeBytes("/opt", 5000 * kMiB);
  housekeeping_.Start();
  // Logs stays at 80000, above the mark of 50000, so only the archive directory warns at 49999.
  EXPECT_TRUE(sink_.Texts().empty()) << "no inode figure: nothing to watch";

  files_.SetFreeInodes("/opt", 49999);
  files_.SetFreeInodes(kLogs, 80000);
  clock_.Advance(60000);
  housekeeping_.Tick();
  ASSERT_EQ(sink_.Events().size(), 1u);
  EXPECT_EQ(sink_.Events()[0].type, EventType::kWarning);
  EXPECT_EQ(sink_.Texts()[0], std::string(kInodesLowText) + kXml +
                                  ": 49999 inodes vrij, minimum 50000 inodes");
  EXPECT_TRUE(housekeeping_.BelowMark());

  files_.SetFreeBytes(kXml, 10 * kMiB);  // the byte mark on its own
  clock_.Advance(60000);
  housekeeping_.Tick();
  // Bytes and inodes each have their own state, so the byte warning is raised while the inode
  // warning is still standing.
  ASSERT_EQ(sink_.Texts().size(), 2u);
  EXPECT_EQ(sink_.Texts()[1],
            std::string(kDiskLowText) + kXml + ": 10 MB vrij, minimum 1024 MB");

  // Inodes back at exactly 50000 give the inode all-clear. BelowMark stays true because the same
  // directory's byte mark is still crossed.
  files_.SetFreeInodes("/opt", 50000);
  clock_.Advance(60000);
  housekeeping_.Tick();
  ASSERT_EQ(sink_.Texts().size(), 3u);
  EXPECT_EQ(sink_.Events()[2].type, EventType::kInformation);
  EXPECT_EQ(sink_.Texts()[2],
            std::string(kInodesOkText) + kXml + ": 50000 inodes vrij");
  EXPECT_TRUE(housekeeping_.BelowMark()) << "the bytes are still low";

  settings_.FMinFreeInodes = 0;  // off
  files_.SetFreeInodes("/opt", 3);
  clock_.Advance(60000);
  housekeeping_.Tick();
  EXPECT_EQ(sink_.Texts().size(), 3u);
}

// Only archive names in the archive directory and log names in the logs'
// directory, older than N days, are deleted; the traffic log in use stays.
TEST_F(DiskHousekeepingTest, SweepsByAgeAndKeepsWhatItMust) {
  // Archives are kept for 3 days and logs for 2. A file exactly 3 days old is kept, while one a
  // second older is deleted, so only files strictly older than the retention go.
  settings_.FArchiveRetentionDays = 3;
  settings_.FLogRetentionDays = 2;
  const std::string xml = std::string(kXml) + "/";
  const std::string logs = std::string(kLogs) + "/";
  const struct {
    std::string path;
    LocalTime modified;
    bool kept;
  } kFiles[] = {
      {xml + "TCP_COMx_1_1.TXT", DaysBefore(3, -1), false},
      {xml + "TCP_COM_1_1.XML", DaysBefore(9), false},
      {xml + "TCP_DIV_1_2.XML", DaysBefore(3), true},  // exactly 3 days
      {xml + "TCP_COM_1_3.XML", DaysBefore(0), true},
      {xml + "order.xml", DaysBefore(9), true},
      {xml + "TCP_IC1.txt", DaysBefore(9), true},
      {logs + "TCP_IC0103202612000030.txt", DaysBefore(5), false},
      {logs + "TCP_EX_1.txt", DaysBefore(5), false},
      {logs + "TCP_ST_1.txt", DaysBefore(1), true},
      {in_use_, DaysBefore(9), true},
      {logs + "TCP_COM_1_9.XML", DaysBefore(9), true},
      {logs + "events.json", DaysBefore(9), true},
      {"/opt/k/TCP_COM_1_1.XML", DaysBefore(9), true},
  };
  for (const auto& f : kFiles) Add(f.path, f.modified);
  housekeeping_.Start();
  for (const auto& f : kFiles) {
    EXPECT_EQ(files_.FileExists(f.path), f.kept) << f.path;
  }
  // One information entry per directory, carrying the number of files deleted there, with the
  // archive directory first.
  EXPECT_EQ(sink_.Texts(),
            (std::vector<std::string>{
                "Kavero TCP/IP server heeft 2 oude bestanden verwijderd uit " +
                    std::string(kXml),
                "Kavero TCP/IP server heeft 2 oude bestanden verwijderd uit " +
                    std::string(kLogs)}));
}

// Without retention settings nothing is ever deleted.
TEST_F(DiskHousekeepingTest, KeepsEverythingWithoutRetention) {
  // With both retention settings left untouched, files 9000 days old survive Start and also a tick
  // one day later, which is a new day and therefore a sweep.
  Add(std::string(kXml) + "/TCP_COM_1_1.XML", DaysBefore(9000));
  Add(std::string(kLogs) + "/TCP_EX_1.txt", DaysBefore(9000));
  housekeeping_.Start();
  clock_.SetNow(DaysBefore(-1));
  housekeeping_.Tick();
  EXPECT_EQ(files_.Files().size(), 2u);
  EXPECT_TRUE(sink_.Texts().empty());
}

// A sweep runs at start and at the first tick of each new day; a file
// that cannot be deleted is reported once per sweep and skipped.
TEST_F(DiskHousekeepingTest, SweepsDailyAndReportsWhatCannotGo) {
  settings_.FArchiveRetentionDays = 1;
  const std::string xml = std::string(kXml) + "/";
  Add(xml + "TCP_COM_1_1.XML", DaysBefore(5));
  Add(xml + "TCP_COM_1_2.XML", DaysBefore(5));
  // Every delete under this prefix fails with EACCES, so both old files stay. The single warning
  // counts them and names the first one.
  files_.FailWritesUnder(xml + "TCP_COM_1_");
  housekeeping_.Start();
  ASSERT_EQ(sink_.Events().size(), 1u);
  EXPECT_EQ(sink_.Events()[0].type, EventType::kWarning);
  EXPECT_EQ(sink_.Texts()[0],
            "Kavero TCP/IP server kon 2 oude bestanden niet verwijderen uit " +
                std::string(kXml) +
                ", waaronder TCP_COM_1_1.XML: " + SystemErrorText(EACCES));

  files_.ClearFailures();
  Add(xml + "TCP_DIV_1_3.XML", kNow);
  // The failure has been cleared, but it is still the same day, so this tick does not sweep.
  housekeeping_.Tick();
  EXPECT_EQ(sink_.Texts().size(), 1u) << "the same day: no sweep";
  // Midnight of the next day counts as a new day, so this tick sweeps. The file added at kNow is
  // then twelve hours old, under the one-day retention, and stays.
  LocalTime tomorrow = kNow;
  tomorrow.day += 1;
  tomorrow.hour = 0;
  clock_.SetNow(tomorrow);
  housekeeping_.Tick();
  ASSERT_EQ(sink_.Texts().size(), 2u);
  EXPECT_EQ(sink_.Texts()[1],
            "Kavero TCP/IP server heeft 2 oude bestanden verwijderd uit " +
                std::string(kXml));
  EXPECT_TRUE(files_.FileExists(xml + "TCP_DIV_1_3.XML"));
}

// Temporary files of an interrupted archive write go at start, and only
// they.
TEST_F(DiskHousekeepingTest, RemovesTemporaryLeftoversAtStart) {
  const std::string xml = std::string(kXml) + "/";
  // Only names with the .kvx-tmp- prefix count as leftovers. The other hidden file and the archive
  // remain, leaving two files.
  Add(xml + ".kvx-tmp-123-0", kNow);
  Add(xml + ".kvx-tmp-123-1", kNow);
  Add(xml + "TCP_COM_1_1.XML", kNow);
  Add(xml + ".hidden", kNow);
  housekeeping_.Start();
  EXPECT_EQ(files_.Files().size(), 2u);
  EXPECT_TRUE(files_.FileExists(xml + "TCP_COM_1_1.XML"));
  EXPECT_EQ(sink_.Texts(),
            std::vector<std::string>{
                "Kavero TCP/IP server heeft 2 onvolledige tijdelijke "
                "bestanden verwijderd uit " +
                std::string(kXml)});
}

}  // namespace
}  // namespace kvx
