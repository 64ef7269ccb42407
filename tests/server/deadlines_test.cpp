// The connections' deadlines, fed by a fake clock.
#include "server/deadlines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/wait_for.h"

namespace kvx {
namespace {

TEST(DeadlinesTest, RunDueActionsInTheirOrderAndNoneBefore) {
  FakeClock clock;
  Deadlines deadlines(clock);
  std::vector<std::string> ran;
  Deadlines::Handle late = deadlines.After(2000, [&] { ran.push_back("b"); });
  Deadlines::Handle early = deadlines.After(1000, [&] { ran.push_back("a"); });
  EXPECT_TRUE(late.armed());
  EXPECT_EQ(deadlines.Tick(), 1000u);
  clock.Advance(999);
  EXPECT_EQ(deadlines.Tick(), 1u);
  EXPECT_FALSE(deadlines.Passed(early));
  EXPECT_TRUE(ran.empty());
  clock.Advance(1);
  EXPECT_TRUE(deadlines.Passed(early));
  EXPECT_EQ(deadlines.Tick(), 1000u);
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
  clock.Advance(5000);
  EXPECT_EQ(deadlines.Tick(), std::nullopt);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

TEST(DeadlinesTest, ACancelledDeadlineNeverRunsAndIsNotPassed) {
  FakeClock clock;
  Deadlines deadlines(clock);
  int ran = 0;
  Deadlines::Handle handle = deadlines.After(10, [&] { ++ran; });
  deadlines.Cancel(handle);
  EXPECT_FALSE(handle.armed());
  deadlines.Cancel(handle);  // idempotent
  clock.Advance(10);
  EXPECT_FALSE(deadlines.Passed(handle));
  EXPECT_EQ(deadlines.Tick(), std::nullopt);
  EXPECT_EQ(ran, 0);
}

// The tick wraps after 49 days; a deadline armed just before runs on time.
TEST(DeadlinesTest, WorkAcrossTheTickWrap) {
  FakeClock clock;
  clock.SetTick(0xFFFFFFFFu - 100);
  Deadlines deadlines(clock);
  int ran = 0;
  deadlines.Tick();
  const Deadlines::Handle handle = deadlines.After(300, [&] { ++ran; });
  clock.Advance(299);
  deadlines.Tick();
  EXPECT_EQ(ran, 0);
  clock.Advance(1);
  EXPECT_TRUE(deadlines.Passed(handle));
  deadlines.Tick();
  EXPECT_EQ(ran, 1);
}

// The thread of the deadlines waits on the clock: moving the fake clock
// makes a deadline fall due without its time passing, also one armed while
// the thread waits for a later one.
TEST(DeadlinesTest, TheirThreadFollowsTheClock) {
  FakeClock clock;
  Deadlines deadlines(clock);
  std::atomic<int> ran{0};
  deadlines.After(60'000, [&] { ran += 10; });
  deadlines.RunThread();
  deadlines.After(1000, [&] { ran += 1; });
  clock.Advance(1000);
  EXPECT_TRUE(WaitFor([&] { return ran == 1; }));
  clock.Advance(59'000);
  EXPECT_TRUE(WaitFor([&] { return ran == 11; }));
}

}  // namespace
}  // namespace kvx
