#include "stream/stream_forwarder.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "stream/stream_forwarder_fixture.h"

namespace kvx {
namespace {

TEST_F(StreamForwarderTest, ForwardsSettledFramesInOrderAndLeavesCancelled) {
  auto feed = Forwarder();
  const auto first = Group(feed.get(), {"a", "b", "c", "d"});
  // A frame whose files could not be created is cancelled in its group
  // before the group is settled: it never reaches the stream.
  const auto second = Group(nullptr, {"e", "f"});
  Cancel(second[0]);
  feed->Settled(journal_->durable_sequence());
  ASSERT_TRUE(Until([&] { return feed->Figures().pending == 0; }));
  EXPECT_EQ(Held(),
            (std::vector<std::string>{P("a"), P("b"), P("c"), P("d"), P("f")}));
  const StreamFeedFigures figures = feed->Figures();
  EXPECT_EQ(figures.published, 5u);
  EXPECT_EQ(figures.stream, "KAVERO");
  // Records written but not settled are not forwarded.
  Group(nullptr, {"g"});
  EXPECT_FALSE(WaitFor([&] { return stream_.Order().size() > 5; },
                       std::chrono::milliseconds(100)));
}

TEST_F(StreamForwarderTest, RetriesWithTheSameIdentityUntilAcknowledged) {
  stream_.refuse_connect = 2;
  stream_.fail = 3;
  stream_.pass = 1;  // each failed publish lets one message through
  auto feed = Forwarder();
  Group(feed.get(), {"a", "b", "c", "d", "e", "f", "g"});
  ASSERT_TRUE(Until([&] { return feed->Figures().pending == 0; }));
  EXPECT_EQ(Held(), (std::vector<std::string>{P("a"), P("b"), P("c"), P("d"),
                                              P("e"), P("f"), P("g")}));
  EXPECT_EQ(feed->Figures().failures, 3u);
  // One error entry for the failures in a row (not one per retry), then
  // one that it works again.
  int errors = 0;
  int restored = 0;
  for (const auto& e : sink_.Events()) {
    if (e.text.find("kan de berichten niet naar de stroom") !=
        std::string::npos) {
      ++errors;
    }
    if (e.text.find("weer naar de stroom") != std::string::npos) ++restored;
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(restored, 1);
}

TEST_F(StreamForwarderTest, ResumesAfterARestartFromItsDurableHold) {
  {
    auto feed = Forwarder();
    Group(feed.get(), {"a", "b"});
    ASSERT_TRUE(Until([&] { return feed->Figures().pending == 0; }));
    EXPECT_TRUE(checkpointer_->CheckpointNow());  // records the hold
    stream_.fail = 1000;  // the stream is gone: c and d stay
    Group(feed.get(), {"c", "d"});
    ASSERT_TRUE(Until([&] { return feed->Figures().failures > 0; }));
    feed->Stop();
  }
  const int sends_before = stream_.sends;
  stream_.fail = 0;
  OpenJournal();  // a restart: the journal as found on disk
  auto feed = Forwarder();
  Group(feed.get(), {"e"});
  ASSERT_TRUE(Until([&] { return feed->Figures().pending == 0; }));
  EXPECT_EQ(Held(),
            (std::vector<std::string>{P("a"), P("b"), P("c"), P("d"), P("e")}));
  // a and b were acknowledged before the checkpoint: not sent again.
  EXPECT_EQ(stream_.sends - sends_before, 3);
}

// A run killed before its first checkpoint (the stream had acknowledged
// nothing yet) left no hold of the feed: the next start's recovery
// checkpoints through every record before the feed starts, and without the
// hold its segments were retired and reused, the frames never forwarded.
TEST_F(StreamForwarderTest,
       ForwardsWhatARunKilledBeforeItsFirstCheckpointWrote) {
  std::vector<std::string> expected;
  for (int g = 0; g < 6; ++g) {
    std::vector<std::string> ids;
    for (char c : std::string("abc")) {
      ids.push_back(std::string(1, c) + std::to_string(g));
      expected.push_back(P(ids.back()));
    }
    Group(nullptr, ids);  // several segments
  }
  OpenJournal();  // the restart: the journal as found on disk
  journal_->Checkpoint(journal_->durable_sequence());  // the recovery's
  journal_->MakeReady();  // reuses the segments that checkpoint retired
  auto feed = Forwarder();
  ASSERT_TRUE(Until([&] { return feed->Figures().pending == 0; }));
  EXPECT_EQ(Held(), expected);
}

TEST_F(StreamForwarderTest, ReplicatedGroupsWaitForTheStream) {
  stream_.fail = 1000;
  auto feed = Forwarder(/*replicated=*/true);
  Group(feed.get(), {"a"});
  const std::uint64_t settled = journal_->durable_sequence();
  bool forwarded = true;
  std::thread archive([&] { forwarded = feed->AwaitForwarded(settled); });
  ASSERT_TRUE(Until([&] { return feed->Figures().failures >= 2; }));
  EXPECT_TRUE(stream_.Order().empty());
  feed->Stop();  // the service ends: the group is let go, unanswered
  archive.join();
  EXPECT_FALSE(forwarded);

  stream_.fail = 0;
  auto again = Forwarder(/*replicated=*/true);
  Group(again.get(), {"b"});
  EXPECT_TRUE(again->AwaitForwarded(journal_->durable_sequence()));
  EXPECT_EQ(Held(), (std::vector<std::string>{P("a"), P("b")}));
}

}  // namespace
}  // namespace kvx