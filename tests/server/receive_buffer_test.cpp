// One connection's receive buffer: its markers, its budget and the clock of
// its waiting bytes.
#include "server/receive_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/frame.h"

namespace kvx {
namespace {

using namespace std::string_literals;

struct Owner final : ReceiveBuffer::Evicted {
  void BufferEvicted() override { ++evictions; }
  int evictions = 0;
};

// Whether the buffer holds a frame after each read of the pieces, as the
// frame rule reads the bytes received so far.
TEST(ReceiveBufferTest, KnowsAFrameFromEachReadsBytesAlone) {
  const struct {
    const char* name;
    std::vector<std::string> reads;
  } kCases[] = {
      {"whole",
       {"\x01"
        "8\x02PE1TRy8+\x04"s}},
      {"byte by byte", {"\x01", "8", "\x02", "PE1TRy8+", "\x04"}},
      {"EOT before any SOH ends nothing", {"\x04\x04", "x\x01", "y", "\x04"}},
      {"SOH and EOT in one read, EOT first", {"\x04\x01", "z"}},
      {"no SOH at all", {"abc\x04", "def"}},
  };
  for (const auto& c : kCases) {
    ReceiveBudget budget(1 << 20);
    Owner owner;
    ReceiveBuffer buffer(budget, owner, 0);
    std::string all;
    for (const auto& r : c.reads) {
      ASSERT_TRUE(buffer.Append(r)) << c.name;
      all += r;
      EXPECT_EQ(buffer.HoldsFrame(), FrameEnd(all) != 0) << c.name << " " << r;
    }
    EXPECT_EQ(buffer.bytes(), all) << c.name;
  }
}

// Taking a frame off finds the markers of what is left, gives the budget
// back and forgets that the entries of the first frame were written.
TEST(ReceiveBufferTest, RemovingAFrameLooksAtWhatIsLeft) {
  ReceiveBudget budget(1 << 20);
  Owner owner;
  ReceiveBuffer buffer(budget, owner, 0);
  const std::string first = BuildFrame("<MSG/>");
  ASSERT_TRUE(buffer.Append(first + first +
                            "\x01"
                            "half"));
  EXPECT_EQ(budget.Used(), 2 * first.size() + 5);
  buffer.NoteEntriesWritten();
  buffer.RemoveLeading(first.size());
  EXPECT_FALSE(buffer.entries_written());
  EXPECT_TRUE(buffer.HoldsFrame());
  buffer.RemoveLeading(first.size());
  EXPECT_FALSE(buffer.HoldsFrame());
  EXPECT_EQ(buffer.bytes(), "\x01half");
  EXPECT_EQ(budget.Used(), 5u);
  buffer.RemoveLeading(0);
  EXPECT_EQ(buffer.size(), 5u);
  buffer.Release();
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_EQ(buffer.size(), 0u);
}

// A read past the budget evicts the buffer holding the most: another one is
// told, the reading one keeps its bytes; the evicted one takes nothing more.
TEST(ReceiveBufferTest, TheLargestBufferIsEvicted) {
  ReceiveBudget budget(100);
  Owner big_owner, small_owner;
  ReceiveBuffer big(budget, big_owner, 0);
  ReceiveBuffer small(budget, small_owner, 0);
  ASSERT_TRUE(big.Append(std::string(80, 'x')));
  ASSERT_TRUE(small.Append(std::string(10, 'y')));
  EXPECT_TRUE(small.Append(std::string(20, 'y')));
  EXPECT_EQ(big_owner.evictions, 1);
  EXPECT_EQ(small_owner.evictions, 0);
  EXPECT_EQ(budget.Used(), 30u);
  EXPECT_FALSE(big.Append("x"));
}

// ReceiveTimeout: the clock starts when bytes begin to wait, goes on while
// more come without a frame, starts again once a frame was taken, and stops
// when the buffer is empty.
TEST(ReceiveBufferTest, TimesTheBytesWaiting) {
  ReceiveBudget budget(1 << 20);
  Owner owner;
  ReceiveBuffer buffer(budget, owner, 2);
  EXPECT_TRUE(buffer.TimeoutEnabled());
  EXPECT_EQ(buffer.WatchTimeout(0), std::nullopt) << "empty";
  const std::string frame = BuildFrame("<MSG/>");
  ASSERT_TRUE(buffer.Append(frame.substr(0, 5)));
  EXPECT_EQ(buffer.WatchTimeout(1000), 2000u);
  ASSERT_TRUE(buffer.Append(frame.substr(5) + frame.substr(0, 3)));
  EXPECT_EQ(buffer.WatchTimeout(2500), 500u) << "more bytes, no frame";
  buffer.RemoveLeading(frame.size());
  EXPECT_EQ(buffer.WatchTimeout(2900), 2000u) << "a frame was taken";
  EXPECT_EQ(buffer.TimeoutLeft(4900), 0u);
  buffer.RemoveLeading(3);
  EXPECT_EQ(buffer.WatchTimeout(5000), std::nullopt);
  ReceiveBuffer untimed(budget, owner, 0);
  ASSERT_TRUE(untimed.Append("x"));
  EXPECT_FALSE(untimed.TimeoutEnabled());
  EXPECT_EQ(untimed.WatchTimeout(0), std::nullopt);
}

}  // namespace
}  // namespace kvx
