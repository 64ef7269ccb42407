// The ReceiveTimeout rule: bytes waiting too long without a frame taken.
#include "server/receive_timeout.h"

#include <gtest/gtest.h>

namespace kvx {
namespace {

// Held too long by `now`: no time left.
bool Expired(const ReceiveTimeout& rule, std::uint32_t now) {
  const auto left = rule.MillisecondsLeft(now);
  return left && *left == 0;
}

TEST(ReceiveTimeoutTest, OffWhenZeroOrNegative) {
  for (const int seconds : {0, -3}) {
    ReceiveTimeout rule(seconds);
    rule.Observe(true, false, 0);
    EXPECT_FALSE(rule.enabled());
    EXPECT_FALSE(rule.MillisecondsLeft(1'000'000));
  }
}

// Bytes waiting without a frame taken expire after the limit, whatever
// they hold (half a frame, or bytes without a SOH).
TEST(ReceiveTimeoutTest, BytesWaitingExpireAfterTheLimit) {
  ReceiveTimeout rule(2);
  rule.Observe(true, false, 1000);
  EXPECT_EQ(rule.MillisecondsLeft(1000), 2000u);
  // More bytes without a frame taken do not restart the clock.
  rule.Observe(true, false, 2500);
  EXPECT_FALSE(Expired(rule, 2999));
  EXPECT_TRUE(Expired(rule, 3000));
  EXPECT_EQ(rule.MillisecondsLeft(3500), 0u);
}

TEST(ReceiveTimeoutTest, IdleAndBusyConnectionsNeverExpire) {
  ReceiveTimeout idle(2);
  idle.Observe(false, false, 0);
  EXPECT_FALSE(idle.MillisecondsLeft(10'000'000));

  // A busy connection: every piece completes the frame before and starts
  // the next one; the clock restarts with each frame taken.
  ReceiveTimeout busy(2);
  std::uint32_t now = 0;
  for (int i = 0; i < 10; ++i, now += 1500) {
    busy.Observe(true, true, now);
    EXPECT_FALSE(Expired(busy, now + 1500)) << i;
  }
  // A frame that was answered leaves nothing pending.
  busy.Observe(false, true, now);
  EXPECT_FALSE(Expired(busy, now + 100'000));
  // Bytes arriving in the empty buffer start the clock afresh.
  busy.Observe(true, false, now + 200'000);
  EXPECT_FALSE(Expired(busy, now + 201'999));
  EXPECT_TRUE(Expired(busy, now + 202'000));
}

TEST(ReceiveTimeoutTest, WorksAcrossTheTickWrap) {
  ReceiveTimeout rule(2);
  rule.Observe(true, false, 0xFFFFFFFFu - 500);
  EXPECT_FALSE(Expired(rule, 1000));
  EXPECT_TRUE(Expired(rule, 1500));
}

}  // namespace
}  // namespace kvx
