#include "server/journal_checkpointer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/event_log.h"
#include "fakes/fake_clock.h"
#include "fakes/mem_file_system.h"
#include "fakes/recording_event_sink.h"
#include "fakes/wait_for.h"
#include "server/journal.h"

namespace kvx {
namespace {

class JournalCheckpointerTest : public ::testing::Test {
 protected:
  JournalCheckpointerTest() {
    for (const char* dir : {"/p", "/p/KvxTCPIP", "/srv", "/srv/XML"}) {
      files_.AddDirectory(dir);
    }
    journal_.Open();
  }
  // Records one frame; its sequence number.
  std::uint64_t Record() {
    std::vector<JournalRecord> records(1);
    records[0].request.raw = "frame";
    records[0].names.raw = "/srv/XML/TCP_COMx_1_1.TXT";
    journal_.Append(records);
    journal_.Commit();
    return records[0].sequence;
  }
  int Entries(const std::string& part) {
    int n = 0;
    for (const auto& text : sink_.Texts()) {
      n += text.find(part) != std::string::npos;
    }
    return n;
  }

  static JournalOptions Options() {
    JournalOptions options;
    options.directory = "/p/KvxTCPIP/Journal";
    options.segment_bytes = 4096;
    options.max_bytes = 16 * 4096;
    return options;
  }

  MemFileSystem files_;
  FakeClock clock_;
  RecordingEventSink sink_;
  EventLog events_{sink_};
  const JournalOptions options_ = Options();
  Journal journal_{files_, options_};
};

// A checkpoint commits the archive's file system, then records the
// position. While that fails: one error entry, nothing recorded; when it
// works again, an information entry.
TEST_F(JournalCheckpointerTest, FailsOnceInTheLogAndRecoversWithAnEntry) {
  JournalCheckpointer checkpointer(journal_, files_, "/srv/XML", clock_,
                                   events_);
  checkpointer.Created(Record());
  files_.FailSyncs(true);
  EXPECT_FALSE(checkpointer.CheckpointNow());
  EXPECT_FALSE(checkpointer.CheckpointNow());
  EXPECT_EQ(journal_.checkpoint_sequence(), 0u);
  EXPECT_EQ(Entries("kon geen controlepunt van het journaal maken: Stream "
                    "write error: "),
            1);
  files_.FailSyncs(false);
  EXPECT_TRUE(checkpointer.CheckpointNow());
  EXPECT_EQ(journal_.checkpoint_sequence(), 1u);
  EXPECT_EQ(sink_.Texts().back(),
            "Kavero TCP/IP server maakt weer controlepunten van het journaal");
  EXPECT_EQ(checkpointer.checkpoints(), 1u);
  // The archive's file system was committed before the checkpoint file.
  const auto log = files_.Journal();
  const auto syncfs = std::find(log.begin(), log.end(), "syncfs /srv/XML");
  const auto renamed =
      std::find(log.begin(), log.end(),
                "rename /p/KvxTCPIP/Journal/checkpoint.tmp /p/KvxTCPIP/Journal/"
                "checkpoint");
  EXPECT_LT(syncfs, renamed);
  EXPECT_NE(renamed, log.end());
}

// On its thread: nothing while no record came in; a checkpoint once the
// interval has passed on the clock; the next segment made ready; and a
// last checkpoint at Stop.
TEST_F(JournalCheckpointerTest, RunsOnTheIntervalAndAtStop) {
  JournalCheckpointer checkpointer(journal_, files_, "/srv/XML", clock_,
                                   events_);
  checkpointer.Start();
  EXPECT_TRUE(WaitFor([&] { return journal_.next_ready(); }));
  checkpointer.Created(Record());
  EXPECT_EQ(checkpointer.checkpoints(), 0u) << "not due before the interval";
  clock_.Advance(options_.checkpoint_interval_ms);
  EXPECT_TRUE(WaitFor([&] { return checkpointer.checkpoints() == 1; }));
  checkpointer.Created(Record());
  checkpointer.Stop();
  EXPECT_EQ(checkpointer.checkpoints(), 2u);
  EXPECT_EQ(journal_.checkpoint_sequence(), 2u);
}

}  // namespace
}  // namespace kvx
