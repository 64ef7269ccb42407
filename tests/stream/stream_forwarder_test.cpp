#include "stream/stream_forwarder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/event_log.h"
#include "fakes/fake_clock.h"
#include "fakes/mem_file_system.h"
#include "fakes/recording_event_sink.h"
#include "fakes/wait_for.h"
#include "platform/error.h"
#include "server/journal.h"
#include "server/journal_checkpointer.h"

namespace kvx {
namespace {

constexpr char kDir[] = "/p/KvxTCPIP/Journal";

// A stream in memory: keeps the first message of each identity, in the
// order they came (the duplicate window of a real stream), and fails the
// next `fail` publishes after letting `pass` messages of it through.
class FakeStream final : public StreamClient {
 public:
  void Connect() override {
    std::scoped_lock lock(mutex_);
    if (refuse_connect > 0) {
      --refuse_connect;
      throw KvxError("connection refused");
    }
  }
  bool Connected() const override { return true; }
  StreamLookup LookUp(const std::string&) override {
    return {true, "KAVERO", 3};
  }
  PublishResult Publish(const std::vector<StreamMessage>& batch, int) override {
    std::scoped_lock lock(mutex_);
    if (clock != nullptr) publish_ticks.push_back(clock->TickCount());
    if (next_lose) lose = next_lose();
    PublishResult result;
    std::size_t n = batch.size();
    if (lose.has_value() && *lose < n) {
      // The message at `*lose` is lost (its leader stepped down); the ones
      // after it reach the new leader and are stored; the client reports
      // the prefix before the lost one.
      for (std::size_t i = 0; i < n; ++i) {
        ++sends;
        if (i != *lose && held.emplace(batch[i].id, batch[i].payload).second) {
          order.push_back(batch[i].id);
        }
      }
      result.acknowledged = *lose;
      result.error = "timeout";
      lose.reset();
      return result;
    }
    if (fail > 0) {
      --fail;
      n = std::min(n, pass);
      result.error = "no responders";
    }
    for (std::size_t i = 0; i < n; ++i) {
      ++sends;
      if (held.emplace(batch[i].id, batch[i].payload).second) {
        order.push_back(batch[i].id);
      }
    }
    result.acknowledged = n;
    return result;
  }
  std::vector<std::string> Order() {
    std::scoped_lock lock(mutex_);
    return order;
  }
  std::vector<std::uint32_t> PublishTicks() {
    std::scoped_lock lock(mutex_);
    return publish_ticks;
  }

  std::mutex mutex_;
  std::optional<std::size_t> lose;
  std::function<std::optional<std::size_t>()> next_lose;
  int refuse_connect = 0;
  int fail = 0;
  std::size_t pass = 0;
  int sends = 0;
  std::map<std::string, std::string> held;
  std::vector<std::string> order;
  const Clock* clock = nullptr;
  std::vector<std::uint32_t> publish_ticks;  // the clock at each publish
};

class StreamForwarderTest : public ::testing::Test {
 protected:
  StreamForwarderTest() {
    files_.AddDirectory("/p");
    files_.AddDirectory("/p/KvxTCPIP");
    files_.AddDirectory("/srv");
    files_.AddDirectory("/srv/XML");
    stream_.clock = &clock_;
    OpenJournal();
  }

  void OpenJournal() {
    checkpointer_.reset();
    journal_.reset();
    JournalOptions options;
    options.directory = kDir;
    options.segment_bytes = 2048;  // a few records per segment
    options.max_bytes = 64 * 2048;
    options.consumers = {kStreamHold};  // as the service opens it
    journal_ = std::make_unique<Journal>(files_, options);
    journal_->Open();
    checkpointer_ = std::make_unique<JournalCheckpointer>(
        *journal_, files_, "/srv/XML", clock_, events_);
  }

  std::unique_ptr<StreamForwarder> Forwarder(bool replicated = false,
                                             std::size_t window = 3) {
    StreamFeedOptions options;
    options.gateway = "gw";
    options.replicated = replicated;
    options.window = window;
    options.backoff_first_ms = 1;
    options.backoff_max_ms = 4;
    return Forwarder(options);
  }
  std::unique_ptr<StreamForwarder> Forwarder(const StreamFeedOptions& options) {
    auto forwarder = std::make_unique<StreamForwarder>(
        *journal_, *checkpointer_, files_, stream_, clock_, events_, options);
    forwarder->Start();
    return forwarder;
  }

  // One group of frames "<id>", settled, as the archive thread does it.
  std::vector<std::uint64_t> Group(StreamForwarder* feed,
                                   const std::vector<std::string>& ids) {
    std::vector<JournalRecord> records;
    for (const std::string& id : ids) {
      JournalRecord r;
      r.unix_ms = 1765629001000;
      r.request.raw = "raw " + id;
      r.request.decoded = "<Msg>" + id + "</Msg>";
      r.request.reply = "ACK";
      r.request.type = "ABC";
      r.request.peer = "10.0.0." + id.substr(0, 1) + ":4000";  // client
      r.names = {"/srv/XML/" + id + ".TXT", "/srv/XML/" + id + ".XML"};
      records.push_back(std::move(r));
    }
    journal_->Append(records);
    journal_->Commit();
    if (feed != nullptr) feed->Settled(journal_->durable_sequence());
    std::vector<std::uint64_t> sequences;
    for (const auto& r : records) sequences.push_back(r.sequence);
    return sequences;
  }

  void Cancel(std::uint64_t sequence) {
    JournalRecord cancel;
    cancel.type = JournalRecordType::kCancel;
    cancel.target = cancel.target_last = sequence;
    std::vector<JournalRecord> records = {cancel};
    journal_->Append(records);
    journal_->Commit();
  }

  // WaitFor with the clock moving `step` ms at each look: the forwarder's
  // back-offs pass on the clock only.
  bool Until(const std::function<bool()>& done, std::uint32_t step = 1) {
    return WaitFor([&] {
      clock_.Advance(step);
      return done();
    });
  }

  // The payloads the stream holds, in its order.
  std::vector<std::string> Held() {
    std::vector<std::string> payloads;
    for (const std::string& id : stream_.Order()) {
      std::scoped_lock lock(stream_.mutex_);
      payloads.push_back(stream_.held[id]);
    }
    return payloads;
  }
  static std::string P(const std::string& id) {
    return "<Msg>" + id + "</Msg>\r\n";
  }

  MemFileSystem files_;
  FakeClock clock_;
  RecordingEventSink sink_;
  EventLog events_{sink_};
  FakeStream stream_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<JournalCheckpointer> checkpointer_;
};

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

// The ids the stream holds, per client, each client's in the order the
// stream stored them ("a1", "a2", ... for client a).
std::map<char, std::vector<int>> PerClient(
    const std::vector<std::string>& ids,
    const std::map<std::string, std::string>& held) {
  std::map<char, std::vector<int>> clients;
  for (const std::string& id : ids) {
    const std::string& payload = held.at(id);  // "<Msg>a12</Msg>\r\n"
    clients[payload[5]].push_back(std::stoi(payload.substr(6)));
  }
  return clients;
}

TEST_F(StreamForwarderTest,
       KeepsEachClientsOrderWhenTheStreamLosesOneOfABatch) {
  // Client a's first message is lost while its second one (same batch on a
  // stream feed that sends a client's messages together) is stored.
  stream_.lose = 0;
  auto feed = Forwarder(false, 3);
  Group(feed.get(), {"a1", "a2", "b1", "a3"});
  ASSERT_TRUE(Until([&] { return feed->Figures().pending == 0; }));
  std::scoped_lock lock(stream_.mutex_);
  EXPECT_EQ(PerClient(stream_.order, stream_.held),
            (std::map<char, std::vector<int>>{{'a', {1, 2, 3}}, {'b', {1}}}));
}

TEST_F(StreamForwarderTest, KeepsEachClientsOrderWhateverTheStreamLoses) {
  // Four clients' interleaved frames; in about a third of the publishes the
  // stream loses one message of the batch at random and stores the others.
  std::mt19937 random(26);
  auto pick = [&random]() -> std::optional<std::size_t> {
    if (random() % 3 != 0) return std::nullopt;
    return random() % 6;
  };
  stream_.next_lose = pick;
  auto feed = Forwarder(false, 6);
  std::vector<std::string> ids;
  std::map<char, std::vector<int>> expected;
  for (int n = 1; n <= 60; ++n) {
    for (const char client : std::string("abcd").substr(0, 1 + n % 4)) {
      ids.push_back(std::string(1, client) + std::to_string(n));
      expected[client].push_back(n);
    }
    if (n % 3 == 0) Group(feed.get(), std::exchange(ids, {}));
  }
  ASSERT_TRUE(Until([&] { return feed->Figures().pending == 0; }));
  feed->Stop();
  std::scoped_lock lock(stream_.mutex_);
  EXPECT_GT(stream_.sends, static_cast<int>(stream_.order.size()));  // lost
  EXPECT_EQ(PerClient(stream_.order, stream_.held), expected);
}

// The back-off of a stream that refuses everything is waited out on the
// clock: groups settled meanwhile do not end it (a load's every group did,
// so a stream that answered at once was sent a batch per group).
TEST_F(StreamForwarderTest, WaitsOutItsBackOffWhileGroupsKeepComing) {
  stream_.fail = 1000;  // "no responders" to every publish
  StreamFeedOptions options;
  options.gateway = "gw";
  options.backoff_first_ms = 50;
  options.backoff_max_ms = 2000;
  auto feed = Forwarder(options);
  Group(feed.get(), {"a1"});
  ASSERT_TRUE(WaitFor([&] { return stream_.PublishTicks().size() == 1; }));
  for (int i = 2; i < 40; ++i) Group(feed.get(), {"a" + std::to_string(i)});
  EXPECT_FALSE(WaitFor([&] { return stream_.PublishTicks().size() > 1; },
                       std::chrono::milliseconds(200)));
  // 50, 100, 200 ms on the clock: the next publish after each.
  for (const std::uint32_t backoff : {50u, 100u, 200u}) {
    const std::size_t before = stream_.PublishTicks().size();
    clock_.Advance(backoff - 1);
    EXPECT_FALSE(WaitFor([&] { return stream_.PublishTicks().size() > before; },
                         std::chrono::milliseconds(100)))
        << "published before its back-off of " << backoff << " ms";
    clock_.Advance(1);
    ASSERT_TRUE(
        WaitFor([&] { return stream_.PublishTicks().size() > before; }));
  }
  feed->Stop();  // ends a back-off at once
}

// A batch of which the stream held a part (one message lost to a leader
// change, or acknowledged too late, in every batch) is sent again after the
// first back-off: the rest of the clients go on at that pace, not at one
// batch per longest back-off.
TEST_F(StreamForwarderTest, RetriesAPartlyHeldBatchAfterTheFirstBackOff) {
  stream_.fail = 1000;
  stream_.pass = 1;  // each publish holds its first message only
  StreamFeedOptions options;
  options.gateway = "gw";
  options.backoff_first_ms = 50;
  options.backoff_max_ms = 2000;
  auto feed = Forwarder(options);
  Group(feed.get(), {"a1", "b1", "c1", "a2", "b2", "c2", "a3", "b3", "c3"});
  ASSERT_TRUE(Until([&] { return feed->Figures().pending == 0; }, 5));
  const std::vector<std::uint32_t> ticks = stream_.PublishTicks();
  ASSERT_EQ(ticks.size(), 9u);  // one message held per publish
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    // 50 ms, and what the clock moved before the thread began to wait.
    EXPECT_LT(ticks[i] - ticks[i - 1], 100u) << "publish " << i;
  }
  std::scoped_lock lock(stream_.mutex_);
  EXPECT_EQ(PerClient(stream_.order, stream_.held),
            (std::map<char, std::vector<int>>{
                {'a', {1, 2, 3}}, {'b', {1, 2, 3}}, {'c', {1, 2, 3}}}));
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
