#include "stream/stream_forwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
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

// What the archive thread sees of a group: true once the stream holds
// every record up to `sequence`, false when the feed stops first.
bool Forwarded(StreamForwarder& feed, std::uint64_t sequence) {
  std::promise<bool> held;
  std::future<bool> result = held.get_future();
  feed.WhenForwarded(sequence, [&held](bool h) { held.set_value(h); });
  return result.get();
}

TEST_F(StreamForwarderTest, ReplicatedGroupsWaitForTheStream) {
  stream_.fail = 1000;
  auto feed = Forwarder(/*replicated=*/true);
  Group(feed.get(), {"a"});
  const std::uint64_t settled = journal_->durable_sequence();
  bool forwarded = true;
  std::thread archive([&] { forwarded = Forwarded(*feed, settled); });
  ASSERT_TRUE(Until([&] { return feed->Figures().failures >= 2; }));
  EXPECT_TRUE(stream_.Order().empty());
  feed->Stop();  // the service ends: the group is let go, unanswered
  archive.join();
  EXPECT_FALSE(forwarded);

  stream_.fail = 0;
  auto again = Forwarder(/*replicated=*/true);
  Group(again.get(), {"b"});
  EXPECT_TRUE(Forwarded(*again, journal_->durable_sequence()));
  EXPECT_EQ(Held(), (std::vector<std::string>{P("a"), P("b")}));
}

// The groups' outcomes go out in the groups' order, also a group that
// brought no record of its own (its frames' files failed: its sequence is
// the one before, held already) behind one that still waits; a group that
// comes while more than a window's records wait holds the archive thread
// until fewer do.
TEST_F(StreamForwarderTest, ReplicatedGroupsGoOutInTheirOrder) {
  stream_.fail = 1000;
  auto feed = Forwarder(/*replicated=*/true, /*window=*/3);
  std::mutex mutex;
  std::vector<std::string> out;
  const auto note = [&](const std::string& name) {
    return [&, name](bool held) {
      std::scoped_lock lock(mutex);
      out.push_back(name + (held ? "" : " let go"));
    };
  };
  const auto seen = [&] {
    std::scoped_lock lock(mutex);
    return out;
  };
  Group(feed.get(), {"a"});
  feed->WhenForwarded(journal_->durable_sequence(), note("a"));
  feed->WhenForwarded(journal_->durable_sequence(), note("nothing new"));
  Group(feed.get(), {"b", "c"});
  feed->WhenForwarded(journal_->durable_sequence(), note("bc"));
  std::atomic<bool> handed{false};
  std::thread archive([&] {
    Group(feed.get(), {"d", "e"});  // 5 records wait: past the window
    feed->WhenForwarded(journal_->durable_sequence(), note("de"));
    handed = true;
  });
  ASSERT_TRUE(Until([&] { return feed->Figures().failures >= 3; }));
  EXPECT_TRUE(seen().empty());
  EXPECT_FALSE(handed.load()) << "the archive thread went on past the window";
  stream_.fail = 0;
  ASSERT_TRUE(Until([&] { return handed.load(); }));
  archive.join();
  ASSERT_TRUE(Until([&] { return seen().size() == 4; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "nothing new", "bc", "de"}));
  // Stopped: a group the stream does not hold is let go at once.
  feed->Stop();
  feed->WhenForwarded(journal_->durable_sequence() + 1, note("late"));
  EXPECT_EQ(seen().back(), "late let go");
}

}  // namespace
}  // namespace kvx