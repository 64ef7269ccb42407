#include "server/journal_recovery.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/event_log.h"
#include "fakes/mem_file_system.h"
#include "fakes/recording_event_sink.h"
#include "server/journal.h"
#include "server/journal_format.h"
#include "server/journal_reader.h"

namespace kvx {
namespace {

constexpr char kJournal[] = "/p/KvxTCPIP/Journal";
constexpr char kXml[] = "/srv/XML";

std::string Raw(int n) {
  return std::string(kXml) + "/TCP_COMx_2505201014030757_" + std::to_string(n) +
         ".TXT";
}
std::string Com(int n) {
  return std::string(kXml) + "/TCP_COM_2505201014030757_" + std::to_string(n) +
         ".XML";
}

JournalRecord Frame(int n, const std::string& id) {
  JournalRecord r;
  r.request.raw =
      "\x01"
      "frame " +
      id;
  r.request.kind = ArchiveKind::kCom;
  r.request.decoded = "message " + id + "\nline two";
  r.names = {Raw(n), Com(n)};
  return r;
}
const std::string kRawBytes(const std::string& id) {
  return "\x01"
         "frame " +
         id + "\r\n";
}
const std::string kComBytes(const std::string& id) {
  return "message " + id + "\r\nline two\r\n";
}

class JournalRecoveryTest : public ::testing::Test {
 protected:
  JournalRecoveryTest() {
    for (const char* dir : {"/p", "/p/KvxTCPIP", "/srv", kXml}) {
      files_.AddDirectory(dir);
    }
  }
  JournalOptions Options() {
    JournalOptions options;
    options.directory = kJournal;
    options.segment_bytes = 4096;
    options.max_bytes = 64 * 4096;
    return options;
  }
  // The previous run: the records, flushed; returns their sequence numbers.
  std::vector<std::uint64_t> Record(std::vector<JournalRecord> records) {
    Journal journal(files_, Options());
    journal.Open();
    journal.Append(records);
    journal.Commit();
    std::vector<std::uint64_t> sequences;
    for (const auto& r : records) sequences.push_back(r.sequence);
    return sequences;
  }
  RecoverySummary Recover() {
    Journal journal(files_, Options());
    journal.Open();
    return RecoverArchive(journal, files_, events_);
  }
  std::map<std::string, std::string> Archive() {
    std::map<std::string, std::string> archive;
    for (const auto& [path, bytes] : files_.Files()) {
      if (path.rfind(std::string(kXml) + "/", 0) == 0) archive[path] = bytes;
    }
    return archive;
  }

  MemFileSystem files_;
  RecordingEventSink sink_;
  EventLog events_{sink_};
};

// Each frame's files as a power cut may leave them; recovery makes them
// whole under their names, and a second run finds nothing to do.
TEST_F(JournalRecoveryTest, RestoresMissingAndTornFilesUnderTheirNames) {
  Record({Frame(1, "a"), Frame(2, "b"), Frame(3, "c"), Frame(4, "d"),
          Frame(5, "e")});
  files_.AddFile(Raw(1), kRawBytes("a"));  // a: whole
  files_.AddFile(Com(1), kComBytes("a"));
  files_.AddFile(Com(2), kComBytes("b"));  // b: raw missing
  files_.AddFile(Raw(3), kRawBytes("c"));  // c: decoded cut short
  files_.AddFile(Com(3), kComBytes("c").substr(0, 5));
  std::string zeros = kRawBytes("d");  // d: a sector never written
  zeros.replace(2, 4, std::string(4, '\0'));
  files_.AddFile(Raw(4), zeros);
  files_.AddFile(Com(4), "");
  // e: nothing at all
  const RecoverySummary summary = Recover();
  EXPECT_EQ(summary.records, 5u);
  EXPECT_EQ(summary.restored, 6u);
  std::map<std::string, std::string> want;
  int n = 1;
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    want[Raw(n)] = kRawBytes(id);
    want[Com(n)] = kComBytes(id);
    ++n;
  }
  EXPECT_EQ(Archive(), want);
  EXPECT_TRUE(sink_.Texts().empty()) << "no warnings";

  files_.RemoveFile(Raw(1));  // after the checkpoint: not the journal's
  const RecoverySummary again = Recover();
  EXPECT_EQ(again.records, 0u);
  EXPECT_EQ(again.restored, 0u);
  EXPECT_FALSE(files_.FileExists(Raw(1)));
}

// A name another file holds moves the frame's pair to the next free number
// (one held by no record and no file), with a warning; the other file and
// our copy's removal aside, nothing else is touched. The move is recorded,
// so a second recovery finds the pair where the first put it.
TEST_F(JournalRecoveryTest, ANameHeldByAnotherFileMovesThePair) {
  Record({Frame(1, "a"), Frame(2, "b")});
  files_.AddFile(Raw(1), "another instance's file");
  files_.AddFile(Com(1), kComBytes("a"));  // ours, under the old number
  files_.AddFile(Raw(3), "taken too");
  const RecoverySummary summary = Recover();
  EXPECT_EQ(summary.records, 2u);
  EXPECT_EQ(files_.Content(Raw(1)), "another instance's file");
  EXPECT_EQ(files_.Content(Raw(3)), "taken too");
  EXPECT_FALSE(files_.FileExists(Com(1))) << "no second copy of a's message";
  EXPECT_EQ(files_.Content(Raw(4)), kRawBytes("a")) << "2 is b's, 3 taken";
  EXPECT_EQ(files_.Content(Com(4)), kComBytes("a"));
  EXPECT_EQ(files_.Content(Raw(2)), kRawBytes("b"));
  ASSERT_EQ(sink_.Texts().size(), 1u);
  EXPECT_EQ(sink_.Texts()[0],
            "Kavero TCP/IP server kon " + Raw(1) +
                " niet terugzetten: de naam is in gebruik door een ander "
                "bestand; het bericht is gearchiveerd als " +
                Raw(4) + " en " + Com(4));

  const auto after_first = Archive();
  const RecoverySummary again = Recover();
  EXPECT_EQ(again.records, 0u);
  EXPECT_EQ(Archive(), after_first);
}

// A move recorded by a recovery that the power cut stopped before it wrote
// the files: the next recovery writes them there, and moves nothing again.
TEST_F(JournalRecoveryTest, ARecordedMoveIsFollowed) {
  const auto sequences = Record({Frame(1, "a")});
  JournalRecord moved;
  moved.type = JournalRecordType::kMoved;
  moved.target = sequences[0];
  moved.names = {Raw(7), Com(7)};
  Record({moved});
  files_.AddFile(Raw(1), "another instance's file");
  files_.AddFile(Com(7), kComBytes("a").substr(0, 3));
  const RecoverySummary summary = Recover();
  EXPECT_EQ(summary.restored, 2u);
  EXPECT_EQ(Archive(), (std::map<std::string, std::string>{
                           {Raw(1), "another instance's file"},
                           {Raw(7), kRawBytes("a")},
                           {Com(7), kComBytes("a")}}));
  EXPECT_TRUE(sink_.Texts().empty());
}

// A cancelled attempt leaves no file: a copy of its bytes under its name
// goes, unless a later record holds that name (the raw-only record of a
// refused "TCP_DIV_" file).
TEST_F(JournalRecoveryTest, CancelledAttemptsLeaveNoFile) {
  JournalRecord refused = Frame(2, "b");
  refused.request.kind = ArchiveKind::kDiv;
  JournalRecord raw_only = refused;
  raw_only.request.kind.reset();
  raw_only.names.decoded.clear();
  const auto sequences = Record({Frame(1, "a"), refused});
  JournalRecord cancel_a;
  cancel_a.type = JournalRecordType::kCancel;
  cancel_a.target = sequences[0];
  JournalRecord cancel_b = cancel_a;
  cancel_b.target = sequences[1];
  {
    Journal journal(files_, Options());
    journal.Open();
    std::vector<JournalRecord> later = {cancel_a, cancel_b, raw_only};
    journal.Append(later);
    journal.Commit();
  }
  files_.AddFile(Raw(1), kRawBytes("a"));  // a removal a power cut undid
  const RecoverySummary summary = Recover();
  EXPECT_EQ(summary.records, 1u);
  EXPECT_EQ(summary.restored, 1u);
  EXPECT_EQ(Archive(),
            (std::map<std::string, std::string>{{Raw(2), kRawBytes("b")}}));
}

// A name in the journal that is not of the archive's form (no number, no
// extension, a dot before the last '_'), held by another file: the pair
// still moves to a free name beside it, and nothing throws. (The records
// are read back from a disk; the journal fuzzer found the name without an
// extension taken down recovery.)
TEST_F(JournalRecoveryTest, NamesNotOfTheArchivesFormStillMove) {
  const struct {
    const char* name;
    const char* moved;
  } cases[] = {
      {"plain", "plain_1"},
      {"name_7", "name_8"},
      {"a.b_c", "a_1.b_c"},
      {"x_.TXT", "x_1.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(kXml) + "/" + c.name;
    JournalRecord r;
    r.request.raw = "frame";
    r.names = {name, ""};
    Record({r});
    files_.AddFile(name, "another instance's file");
    const RecoverySummary summary = Recover();
    EXPECT_EQ(summary.records, 1u);
    EXPECT_EQ(files_.Content(name), "another instance's file");
    const std::string moved = std::string(kXml) + "/" + c.moved;
    EXPECT_EQ(files_.Content(moved), "frame\r\n");
    files_.RemoveFile(name);
    files_.RemoveFile(moved);
  }
}

// Numbers no run of the gateway reaches, read back from a damaged disk: at
// the top of their range they are not records or segments of the journal,
// and from half of it on the journal is refused, so no count wraps around
// and what a run writes is read back. The journal fuzzer found a frame
// numbered 2^64-1 whose name was taken: the move recovery recorded for it
// was numbered 0, so the next recovery did not see it and moved the frame
// again, at every start.
TEST_F(JournalRecoveryTest, NumbersAtTheTopOfTheirRangeNeverWrap) {
  constexpr std::uint64_t kTop = ~std::uint64_t{0};
  constexpr std::uint64_t kHalf = kJournalNumberLimit / 2;
  const struct {
    std::uint64_t segment;
    std::uint64_t sequence;
    bool refused;
  } cases[] = {{1, kTop, false},
               {1, kJournalNumberLimit, false},
               {kTop, 1, false},
               {kJournalNumberLimit, 1, false},
               {1, kJournalNumberLimit - 1, true},
               {1, kHalf - 1, true},
               {kHalf - 1, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.segment << " " << c.sequence);
    MemFileSystem files;
    for (const char* dir : {"/p", "/p/KvxTCPIP", kJournal, "/srv", kXml}) {
      files.AddDirectory(dir);
    }
    const auto add_segment = [&files](std::uint64_t number,
                                      const JournalRecord& r) {
      std::string segment = SegmentHeader(number, 4096);
      AppendRecord(number, r, segment);
      files.AddFile(SegmentPath(kJournal, number), segment);
    };
    JournalRecord r = Frame(1, "a");
    r.sequence = c.sequence;
    add_segment(c.segment, r);
    r = Frame(2, "b");  // where a wrapped count would go on
    r.sequence = 0;
    add_segment(c.segment == 1 ? 2 : 0, r);
    files.AddFile(Raw(1), "another instance's file");
    for (int run = 0; run < 2; ++run) {
      Journal journal(files, Options());
      if (c.refused) {
        EXPECT_THROW(journal.Open(), KvxError);
        continue;
      }
      journal.Open();
      EXPECT_EQ(RecoverArchive(journal, files, events_).restored, 0u) << run;
    }
    EXPECT_EQ(files.Content(Raw(1)), "another instance's file");
    EXPECT_FALSE(files.FileExists(Com(1)));
  }
}

}  // namespace
}  // namespace kvx
