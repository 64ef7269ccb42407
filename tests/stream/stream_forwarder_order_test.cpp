// The stream forwarder keeps each client's order when the stream loses a
// message of a batch, and its back-offs.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "stream/stream_forwarder.h"
#include "stream/stream_forwarder_fixture.h"

namespace kvx {
namespace {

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

}  // namespace
}  // namespace kvx
