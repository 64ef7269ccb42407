#include "server/archive_journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/power_cut_file_system.h"
#include "server/journal_checkpointer.h"
#include "server/journal_feed.h"
#include "server/journal_gateway.h"
#include "server/message_archive.h"

namespace kvx {
namespace {

ArchiveRequest Request(const std::string& id,
                       std::optional<ArchiveKind> kind = ArchiveKind::kCom) {
  return {
      "\x01"
      "raw " +
          id,
      kind, "message " + id};
}

// Segments of 8 KiB: the groups below fit in one.
constexpr std::uint64_t kSegment = 8192;

class ArchiveJournalTest : public ::testing::Test {
 protected:
  ArchiveJournalTest() { AddJournalTestTree(files_); }
  // The archive files, by content: how often each frame's bytes occur.
  std::map<std::string, int> Copies() {
    std::map<std::string, int> copies;
    for (const auto& [path, bytes] : files_.Files()) {
      if (path.find("/TCP_") != std::string::npos) ++copies[bytes];
    }
    return copies;
  }
  // After a power cut, the next start's recovery.
  void CutAndRecover() {
    files_.PowerCut();
    files_.Restart(true);
    GatewayRun next(files_, kSegment, 64);
  }

  PowerCutFileSystem files_{7};
};

// A data sync that fails once: the group is written again to a fresh
// segment, every frame answered once with one pair of files, one error
// entry; after a power cut the pairs are all there, once each.
TEST_F(ArchiveJournalTest, AFlushFailingOnceLeavesOnePairPerFrame) {
  std::map<std::string, int> answers;
  {
    GatewayRun run(files_, kSegment, 64);
    files_.FailDataSyncs(0, 1);
    std::mutex mutex;
    {
      ArchiveWriter writer(run.archive);
      writer.UseJournal(&run.journal);
      for (int i = 0; i < 20; ++i) {
        const std::string id = "f" + std::to_string(i);
        writer.Submit(Request(id), [&, id](ArchiveOutcome o) {
          ASSERT_EQ(o.failed, ArchiveOutcome::Failed::kNone) << o.error;
          std::scoped_lock lock(mutex);
          ++answers[id];
        });
      }
    }
    const auto texts = run.sink.Texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[1].rfind("Kavero TCP/IP server kon het journaal niet naar "
                             "schijf schrijven: Stream write error: ",
                             0),
              0u);
    EXPECT_NE(texts[1].find("opnieuw geschreven in een nieuw segment"),
              std::string::npos);
  }
  EXPECT_EQ(answers.size(), 20u);
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
  CutAndRecover();
  const auto copies = Copies();
  EXPECT_EQ(copies.size(), 40u);
  for (const auto& [bytes, n] : copies) EXPECT_EQ(n, 1) << bytes;
}

// Two failures in a row: the frames wait (a failed raw file) and nothing is
// written; their retry writes each pair once, also across a power cut.
TEST_F(ArchiveJournalTest, ASecondFailureLeavesTheFramesWaitingWithoutFiles) {
  const std::vector<ArchiveRequest> frames = {Request("a"), Request("b")};
  {
    GatewayRun run(files_, kSegment, 64);
    files_.FailDataSyncs(0, 2);
    for (const ArchiveOutcome& o : run.Group(frames)) {
      EXPECT_EQ(o.failed, ArchiveOutcome::Failed::kRaw);
      EXPECT_EQ(o.error.rfind("Stream write error: ", 0), 0u) << o.error;
    }
    EXPECT_TRUE(Copies().empty());
    EXPECT_NE(run.sink.Texts().back().find("wachten en worden opnieuw"),
              std::string::npos);
    for (const ArchiveOutcome& o : run.Group(frames)) {
      EXPECT_EQ(o.failed, ArchiveOutcome::Failed::kNone) << o.error;
    }
    EXPECT_EQ(run.sink.Texts().back(),
              "Kavero TCP/IP server schrijft het journaal weer naar schijf");
  }
  CutAndRecover();
  EXPECT_EQ(Copies(), (std::map<std::string, int>{{"\x01"
                                                   "raw a\r\n",
                                                   1},
                                                  {"\x01"
                                                   "raw b\r\n",
                                                   1},
                                                  {"message a\r\n", 1},
                                                  {"message b\r\n", 1}}));
}

// Without checkpoints the journal fills: the frames wait with one error
// entry; a checkpoint frees segments and the frames go through.
TEST_F(ArchiveJournalTest, AFullJournalHoldsFramesUntilACheckpoint) {
  GatewayRun run(files_, kSegment, 3);
  int group = 0;
  std::vector<ArchiveOutcome> outcomes;
  do {
    outcomes = run.Group({Request("g" + std::to_string(group++))});
  } while (outcomes[0].failed == ArchiveOutcome::Failed::kNone && group < 200);
  ASSERT_LT(group, 200);
  EXPECT_NE(outcomes[0].error.find("vol"), std::string::npos);
  run.Group({Request("again")});
  const auto full = [&] {
    int n = 0;
    for (const auto& text : run.sink.Texts()) {
      n += text.find("geen ruimte meer in het journaal") != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(full(), 1) << "one entry while it lasts";
  ASSERT_TRUE(run.journal.checkpointer().CheckpointNow());
  EXPECT_EQ(run.Group({Request("after")})[0].failed,
            ArchiveOutcome::Failed::kNone);
  EXPECT_EQ(run.sink.Texts().back(),
            "Kavero TCP/IP server heeft weer ruimte in het journaal");
}

// Files that cannot be created after the record is durable: a name another
// process took meanwhile sends the frame to another number; a refused
// "TCP_DIV_" file leaves the raw file (the frame is refused with NAK); a
// refused "TCP_COM_" file leaves nothing (the frame waits). After a power
// cut recovery keeps exactly that.
TEST_F(ArchiveJournalTest, FilesRefusedAfterTheRecordAreCancelled) {
  std::vector<ArchiveOutcome> outcomes;
  {
    GatewayRun run(files_, kSegment, 64);
    files_.ForeignCreates(1.0);
    outcomes = run.Group({Request("taken")});
    EXPECT_EQ(outcomes[0].failed, ArchiveOutcome::Failed::kRaw);
    files_.ForeignCreates(0.0);
    files_.FailCreates("/TCP_DIV_", 1.0);
    files_.FailCreates("/TCP_COM_", 1.0);
    outcomes = run.Group({Request("div", ArchiveKind::kDiv),
                          Request("com", ArchiveKind::kCom),
                          Request("raw", std::nullopt)});
    // The refused "TCP_DIV_" frame's raw file stays, and counts.
    EXPECT_EQ(run.metrics.archive_files_written.Value(), 2u);
  }
  EXPECT_EQ(outcomes[0].failed, ArchiveOutcome::Failed::kDecoded);
  EXPECT_TRUE(outcomes[0].names.decoded.empty());
  EXPECT_EQ(outcomes[1].failed, ArchiveOutcome::Failed::kDecoded);
  EXPECT_EQ(outcomes[2].failed, ArchiveOutcome::Failed::kNone);
  CutAndRecover();
  std::map<std::string, std::string> ours;
  for (const auto& [path, bytes] : files_.Files()) {
    if (path.find("/TCP_") != std::string::npos &&
        bytes.rfind("foreign", 0) != 0) {
      ours[path] = bytes;
    }
  }
  EXPECT_EQ(ours, (std::map<std::string, std::string>{{outcomes[0].names.raw,
                                                       "\x01"
                                                       "raw div\r\n"},
                                                      {outcomes[2].names.raw,
                                                       "\x01"
                                                       "raw raw\r\n"}}));
  EXPECT_TRUE(files_.Violations().empty());
}

// The files a recovery writes again count as written, as the files of the
// frames themselves did: here all three, created but not yet synced when
// the power went.
TEST_F(ArchiveJournalTest, RecoveryCountsTheFilesItWritesAgain) {
  std::vector<ArchiveOutcome> outcomes;
  {
    GatewayRun run(files_, kSegment, 64);
    outcomes = run.Group({Request("pair"), Request("raw", std::nullopt)});
    EXPECT_EQ(run.metrics.archive_files_written.Value(), 3u);
    files_.PowerCut();
  }
  files_.Restart(false);
  EXPECT_FALSE(files_.FileExists(outcomes[1].names.raw));
  GatewayRun next(files_, kSegment, 64);
  EXPECT_EQ(next.metrics.archive_files_written.Value(), 3u);
  EXPECT_EQ(files_.ReadFile(outcomes[1].names.raw),
            "\x01"
            "raw raw\r\n");
}

// A replicated feed whose stream answers when the test says so: it keeps
// each group's `then` in the order the archive thread handed them over.
class HeldFeed final : public JournalFeed {
 public:
  void Settled(std::uint64_t) override {}
  bool Replicated() const override { return true; }
  void WhenForwarded(std::uint64_t, std::function<void(bool)> then) override {
    std::scoped_lock lock(mutex_);
    waiting_.push_back(std::move(then));
    changed_.notify_all();
  }
  // Waits (up to 10 s) until `n` groups were handed over.
  bool AwaitGroups(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return waiting_.size() >= n; });
  }
  // The stream holds the oldest group (or the feed stopped: false).
  void Release(bool held) {
    std::function<void(bool)> then;
    {
      std::scoped_lock lock(mutex_);
      then = std::move(waiting_.front());
      waiting_.erase(waiting_.begin());
    }
    then(held);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void(bool)>> waiting_;
};

// With a replicated stream a group's outcomes wait for the stream, and the
// archive thread writes the next groups meanwhile (it waited for each
// group's round trip before it took the next one). Outcomes go out as the
// stream holds their groups; a group let go at the feed's stop fails, so
// its frame is not answered.
TEST_F(ArchiveJournalTest,
       ReplicatedGroupsWaitForTheStreamWhileLaterOnesAreWritten) {
  GatewayRun run(files_, kSegment, 64);
  HeldFeed feed;
  run.journal.SetFeed(&feed);
  std::mutex mutex;
  std::vector<std::string> answered;
  std::vector<std::string> refused;
  const auto done = [&](const std::string& id) {
    return [&, id](ArchiveOutcome o) {
      std::scoped_lock lock(mutex);
      (o.failed == ArchiveOutcome::Failed::kNone ? answered : refused)
          .push_back(id);
    };
  };
  const auto answers = [&] {
    std::scoped_lock lock(mutex);
    return std::make_pair(answered, refused);
  };
  using Ids = std::vector<std::string>;
  {
    ArchiveWriter writer(run.archive);
    writer.UseJournal(&run.journal);
    writer.Submit(Request("a"), done("a"));
    ASSERT_TRUE(feed.AwaitGroups(1));
    writer.Submit(Request("b"), done("b"));
    ASSERT_TRUE(feed.AwaitGroups(2)) << "the archive thread waited for a";
    writer.Submit(Request("c"), done("c"));
    ASSERT_TRUE(feed.AwaitGroups(3));
    EXPECT_EQ(Copies().size(), 6u) << "every frame's files are written";
    EXPECT_EQ(answers(), std::make_pair(Ids{}, Ids{}));
    feed.Release(true);
    EXPECT_EQ(answers(), std::make_pair(Ids{"a"}, Ids{}));
    feed.Release(true);
    feed.Release(false);  // the feed stopped before the stream held c
    EXPECT_EQ(answers(), std::make_pair(Ids{"a", "b"}, Ids{"c"}));
  }
}

// A frame that finds the writer idle is written on its own thread, through
// the journal like a group of one (it went to the archive thread, a wake-up
// each way); with a replicated stream its outcome waits for the stream, so
// it goes to the archive thread.
TEST_F(ArchiveJournalTest, AFrameAloneIsRecordedOnItsOwnThread) {
  GatewayRun run(files_, kSegment, 64);
  run.settings.FArchiveSync = false;  // the journal kept for a stream
  {
    ArchiveWriter writer(run.archive);
    writer.UseJournal(&run.journal);
    const std::optional<ArchiveOutcome> outcome =
        writer.WriteIfIdle(Request("alone"));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->failed, ArchiveOutcome::Failed::kNone);
    EXPECT_EQ(run.journal.journal().durable_sequence(), 1u);
    HeldFeed feed;
    run.journal.SetFeed(&feed);
    EXPECT_FALSE(writer.WriteIfIdle(Request("replicated")).has_value());
  }
  CutAndRecover();
  EXPECT_EQ(Copies(), (std::map<std::string, int>{{"\x01raw alone\r\n", 1},
                                                  {"message alone\r\n", 1}}));
}

}  // namespace
}  // namespace kvx
