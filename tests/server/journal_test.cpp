#include "server/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/line_list.h"
#include "fakes/mem_file_system.h"
#include "fakes/power_cut_file_system.h"
#include "server/journal_reader.h"

namespace kvx {
namespace {

constexpr char kDir[] = "/p/KvxTCPIP/Journal";
// Small segments: about four of the records below fit in one.
constexpr std::uint64_t kSegment = 1024;

JournalOptions Options(std::uint64_t max_segments = 64) {
  JournalOptions options;
  options.directory = kDir;
  options.segment_bytes = kSegment;
  options.max_bytes = max_segments * kSegment;
  return options;
}

JournalRecord Frame(const std::string& id) {
  JournalRecord r;
  r.request.raw = "raw " + id + std::string(120, '.');
  r.request.kind = ArchiveKind::kCom;
  r.request.decoded = "decoded " + id;
  r.names = {"/x/TCP_COMx_" + id + ".TXT", "/x/TCP_COM_" + id + ".XML"};
  return r;
}

// Appends and commits one group of frames "<prefix><i>".
std::vector<std::uint64_t> Group(Journal& journal, const std::string& prefix,
                                 int frames) {
  std::vector<JournalRecord> records;
  for (int i = 0; i < frames; ++i) {
    records.push_back(Frame(prefix + std::to_string(i)));
  }
  journal.Append(records);
  journal.Commit();
  std::vector<std::uint64_t> sequences;
  for (const auto& r : records) sequences.push_back(r.sequence);
  return sequences;
}

// "<type><sequence>:<raw id or target>" for every record from `from` on.
std::vector<std::string> ReadAll(FileSystem& files, std::uint64_t from = 1) {
  std::vector<std::string> seen;
  JournalReader reader(files, kDir, 0, from);
  while (const auto r = reader.Next()) {
    if (r->type == JournalRecordType::kFrame) {
      seen.push_back("F" + std::to_string(r->sequence) + ":" +
                     r->request.raw.substr(4, r->request.raw.find('.') - 4));
    } else {
      seen.push_back("C" + std::to_string(r->sequence) + ":" +
                     std::to_string(r->target));
    }
  }
  return seen;
}

template <typename Files>
void AddTree(Files& files) {
  files.AddDirectory("/p");
  files.AddDirectory("/p/KvxTCPIP");
}

// Records go to segment after segment and come back in order, from any
// position; a restart continues the numbers in a fresh segment.
TEST(JournalTest, ReadsBackAcrossSegmentsAndRestarts) {
  MemFileSystem files;
  AddTree(files);
  {
    Journal journal(files, Options());
    journal.Open();
    EXPECT_EQ(Group(journal, "a", 3), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(Group(journal, "b", 7).back(), 10u);
    EXPECT_GE(journal.segments_filled(), 1u);
    EXPECT_EQ(journal.durable_sequence(), 10u);
  }
  const auto first_run = ReadAll(files);
  ASSERT_EQ(first_run.size(), 10u);
  EXPECT_EQ(first_run.front(), "F1:a0");
  EXPECT_EQ(first_run.back(), "F10:b6");
  EXPECT_EQ(ReadAll(files, 9), (std::vector<std::string>{"F9:b5", "F10:b6"}));
  const auto segments_before = ListSegments(files, kDir).size();
  Journal journal(files, Options());
  journal.Open();
  EXPECT_EQ(journal.opened_last(), 10u);
  EXPECT_EQ(Group(journal, "c", 1), (std::vector<std::uint64_t>{11}));
  EXPECT_GT(ListSegments(files, kDir).size(), segments_before)
      << "a restart never writes into an old segment";
  EXPECT_EQ(ReadAll(files).back(), "F11:c0");
}

// A torn last record (a power cut in the middle of a group that was never
// flushed) ends the records; the next run numbers on from the last whole
// one and its records follow it.
TEST(JournalTest, ATornTailIsRecognisedAndIgnored) {
  MemFileSystem files;
  AddTree(files);
  {
    Journal journal(files, Options());
    journal.Open();
    Group(journal, "a", 2);
  }
  ASSERT_EQ(ListSegments(files, kDir), (std::vector<std::uint64_t>{1}));
  const std::string last = SegmentPath(kDir, 1);
  std::string bytes = files.Content(last);
  // Second record: cut its last bytes to zeros, as an unfinished write.
  const std::size_t second_end = bytes.find(std::string(64, '\0'));
  ASSERT_NE(second_end, std::string::npos);
  bytes.replace(second_end - 10, 10, std::string(10, '\0'));
  files.AddFile(last, bytes);
  EXPECT_EQ(ReadAll(files), (std::vector<std::string>{"F1:a0"}));
  Journal journal(files, Options());
  journal.Open();
  EXPECT_EQ(journal.opened_last(), 1u);
  Group(journal, "b", 1);
  EXPECT_EQ(ReadAll(files), (std::vector<std::string>{"F1:a0", "F2:b0"}));
}

// Checkpoints retire whole segments; they come back as spares and are
// reused, and their old records never show through the new ones.
TEST(JournalTest, CheckpointsRecycleSegmentsWithoutOldRecordsShowing) {
  MemFileSystem files;
  AddTree(files);
  Journal journal(files, Options(6));
  journal.Open();
  std::uint64_t last = 0;
  for (int round = 0; round < 12; ++round) {
    last = Group(journal, "r" + std::to_string(round) + "-", 5).back();
    journal.Checkpoint(last);
    ASSERT_TRUE(journal.PrepareNext());
    EXPECT_LE(journal.bytes_on_disk(), 6 * kSegment);
  }
  EXPECT_EQ(journal.checkpoint_sequence(), last);
  // Only records after the checkpoint are wanted; every segment still in
  // the directory yields nothing older that passes for new.
  JournalReader reader(files, kDir, 0, 1);
  std::uint64_t previous = 0;
  while (const auto r = reader.Next()) {
    EXPECT_GT(r->sequence, previous);
    previous = r->sequence;
  }
  Journal reopened(files, Options(6));
  reopened.Open();
  EXPECT_EQ(reopened.opened().through, last);
  EXPECT_EQ(reopened.opened_last(), last);
  EXPECT_EQ(ReadAll(files, last + 1).size(), 0u);
}

// Without checkpoints the journal fills: JournalFull, nothing of the group
// written; a checkpoint makes room again. A hold keeps records from being
// retired, also across a restart, until it is released.
TEST(JournalTest, FillsUpAndHoldsKeepRecords) {
  MemFileSystem files;
  AddTree(files);
  std::uint64_t last = 0;
  {
    Journal journal(files, Options(3));
    journal.Open();
    journal.Hold("feed", 1);
    try {
      for (int i = 0; i < 100; ++i) last = Group(journal, "f", 3).back();
      FAIL() << "never full";
    } catch (const JournalFull&) {
    }
    EXPECT_LE(journal.bytes_on_disk(), 3 * kSegment);
    journal.Checkpoint(last);
    EXPECT_FALSE(journal.PrepareNext()) << "the hold keeps every segment";
  }
  const auto held = ReadAll(files);
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.front(), "F1:f0");
  Journal journal(files, Options(3));
  journal.Open();
  EXPECT_EQ(journal.opened().holds.at("feed"), 1u);
  journal.Release("feed");
  journal.Checkpoint(journal.opened_last());
  EXPECT_TRUE(journal.PrepareNext());
  EXPECT_NO_THROW(Group(journal, "g", 3));
}

// At start both the segment of the first frames and the next one are
// made, so the first groups write no segment in full; a start whose
// journal is full of held records makes nothing and does not fail.
TEST(JournalTest, MakeReadyLeavesTheFirstGroupsNoSegmentToWrite) {
  MemFileSystem files;
  AddTree(files);
  {
    Journal journal(files, Options(3));
    journal.Open();
    journal.MakeReady();
    const auto made = ListSegments(files, kDir);
    EXPECT_EQ(made.size(), 2u);
    EXPECT_TRUE(journal.next_ready());
    Group(journal, "a", 3);
    EXPECT_EQ(ListSegments(files, kDir), made) << "a segment made by a group";
    EXPECT_EQ(ReadAll(files),
              (std::vector<std::string>{"F1:a0", "F2:a1", "F3:a2"}));
    journal.Hold("feed", 1);
    try {
      for (int i = 0; i < 100; ++i) Group(journal, "f", 3);
      FAIL() << "never full";
    } catch (const JournalFull&) {
    }
  }
  Journal journal(files, Options(3));
  journal.Open();
  EXPECT_NO_THROW(journal.MakeReady());
  EXPECT_FALSE(journal.next_ready());
  EXPECT_LE(journal.bytes_on_disk(), 3 * kSegment);
}

// A failed flush is not repeated on the same segment: the group goes to a
// fresh one, and after a power cut it reads back once. A second failure
// throws; the next group begins with cancels of the lost group's records.
TEST(JournalTest, AFailedFlushMovesTheGroupToAFreshSegment) {
  PowerCutFileSystem files(1);
  AddTree(files);
  Journal journal(files, Options());
  journal.Open();
  Group(journal, "a", 2);
  files.FailDataSyncs(0, 1);
  std::vector<JournalRecord> group = {Frame("b0"), Frame("b1")};
  journal.Append(group);
  const Journal::CommitResult result = journal.Commit();
  EXPECT_TRUE(result.rewritten);
  EXPECT_NE(result.first_error.find("Stream write error"), std::string::npos);
  files.FailDataSyncs(0, 2);
  std::vector<JournalRecord> lost = {Frame("c0")};
  journal.Append(lost);
  EXPECT_THROW(journal.Commit(), KvxError);
  Group(journal, "d", 1);
  files.PowerCut();
  files.Restart(false);
  // c0 (5) may be on disk in either abandoned segment or in neither; its
  // cancel comes before the next frame, flushed with it.
  auto seen = ReadAll(files);
  std::erase(seen, "F5:c0");
  EXPECT_EQ(seen, (std::vector<std::string>{"F1:a0", "F2:a1", "F3:b0", "F4:b1",
                                            "C6:5", "F7:d0"}));
}

// The element's text as the settings reader reads it, then the size the
// journal is given.
TEST(JournalTest, MaxJournalMBFollowsTheNumberRule) {
  const struct {
    const char* file;
    std::uint64_t mib;
  } kCases[] = {{"", 1024},
                {"<MaxJournalMB></MaxJournalMB>", 1024},
                {"<MaxJournalMB>64</MaxJournalMB>", 64},
                {"<MaxJournalMB> 2048</MaxJournalMB>", 2048},
                {"<MaxJournalMB>$40</MaxJournalMB>", 64},
                {"<MaxJournalMB>0</MaxJournalMB>", 1024},
                {"<MaxJournalMB>-5</MaxJournalMB>", 1024},
                {"<MaxJournalMB>abc</MaxJournalMB>", 1024}};
  for (const auto& c : kCases) {
    const Settings s = ReadSettings(LineList(c.file), "/p/").values;
    EXPECT_EQ(JournalMaxBytes(s.FMaxJournalMB), c.mib << 20) << c.file;
  }
}

}  // namespace
}  // namespace kvx
