// One connection's error entries: the same text at most once a second.
#include "server/entry_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace kvx {
namespace {

TEST(EntryThrottleTest, TheSameTextOncePerIntervalWithItsRepeats) {
  EntryThrottle throttle;
  EXPECT_EQ(throttle.Admit("Ontvanger: x", 0), "Ontvanger: x");
  EXPECT_EQ(throttle.Admit("Ontvanger: x", 400), std::nullopt);
  EXPECT_EQ(throttle.Admit("Ontvanger: y", 500), "Ontvanger: y")
      << "another text has its own second";
  EXPECT_EQ(throttle.Admit("Ontvanger: x", 999), std::nullopt);
  EXPECT_EQ(throttle.Admit("Ontvanger: x", 1000),
            "Ontvanger: x (2 keer herhaald)");
  EXPECT_EQ(throttle.Admit("Ontvanger: x", 2000), "Ontvanger: x");
}

TEST(EntryThrottleTest, WorksAcrossTheTickWrap) {
  EntryThrottle throttle;
  const std::uint32_t before = 0xFFFFFFFFu - 100;
  EXPECT_TRUE(throttle.Admit("a", before));
  EXPECT_FALSE(throttle.Admit("a", before + 999));
  EXPECT_EQ(throttle.Admit("a", before + 1000), "a (1 keer herhaald)");
}

// Many texts within a second never grow it without bound, and a text seen
// again after being forgotten is written again.
TEST(EntryThrottleTest, ForgetsTextsRatherThanGrow) {
  EntryThrottle throttle;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(throttle.Admit("text " + std::to_string(i), 0)) << i;
  }
  EXPECT_TRUE(throttle.Admit("text 0", 10));
}

}  // namespace
}  // namespace kvx
