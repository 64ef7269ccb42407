// The connection limits in total and per client.
#include "server/connection_limits.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kvx {
namespace {

using Verdict = ConnectionLimits::Verdict;

// make_address throws on text that is not an address, so every literal given here must be valid.
asio::ip::address A(const char* text) { return asio::ip::make_address(text); }

TEST(ConnectionLimitsTest, RefusesTheConnectionAfterTheLimitPerClient) {
  // Total 0 leaves the total unlimited with two per client: the third from one address is refused,
  // and the refused slot stays unheld.
  ConnectionLimits limits(0, 2);
  ConnectionSlot a1, a2, a3, b1;
  EXPECT_EQ(limits.Admit(A("127.0.0.2"), a1), Verdict::kAdmitted);
  EXPECT_EQ(limits.Admit(A("127.0.0.2"), a2), Verdict::kAdmitted);
  EXPECT_EQ(limits.Admit(A("127.0.0.2"), a3), Verdict::kClientLimit);
  EXPECT_FALSE(a3.held());
  // The mapped form is the same client.
  EXPECT_EQ(limits.Admit(A("::ffff:127.0.0.2"), a3), Verdict::kClientLimit);
  // Another address has its own count, so it is admitted while the first is full.
  EXPECT_EQ(limits.Admit(A("127.0.0.3"), b1), Verdict::kAdmitted);
  EXPECT_TRUE(a1.held());
  EXPECT_TRUE(a2.held());
  // A closed connection frees its place.
  a1.Release();
  // A slot refused before can be passed to Admit again as it is.
  EXPECT_EQ(limits.Admit(A("127.0.0.2"), a3), Verdict::kAdmitted);
}

TEST(ConnectionLimitsTest, RefusesTheConnectionAfterTheTotalLimit) {
  ConnectionLimits limits(3, 0);
  std::vector<ConnectionSlot> slots(3);
  // Two of the three share an address; with per-client 0 only the total of three counts.
  const char* clients[] = {"127.0.0.2", "::1", "127.0.0.2"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limits.Admit(A(clients[i]), slots[i]), Verdict::kAdmitted) << i;
  }
  ConnectionSlot extra;
  EXPECT_EQ(limits.Admit(A("127.0.0.9"), extra), Verdict::kTotalLimit);
  slots.pop_back();  // destroyed: released
  EXPECT_EQ(limits.Admit(A("127.0.0.9"), extra), Verdict::kAdmitted);
}

TEST(ConnectionLimitsTest, TotalLimitWinsWhenBothAreReached) {
  ConnectionLimits limits(1, 1);
  ConnectionSlot first, second;
  ASSERT_EQ(limits.Admit(A("::1"), first), Verdict::kAdmitted);
  EXPECT_EQ(limits.Admit(A("::1"), second), Verdict::kTotalLimit);
}

// Without limits everyone is admitted, and counted all the same: limits set
// later (a reload) count the connections open then.
TEST(ConnectionLimitsTest, NoLimitsAdmitEveryoneAndLaterLimitsCountThem) {
  // Both 0 and -1 turn each limit off.
  for (const std::int32_t off : {0, -1}) {
    ConnectionLimits limits(off, off);
    std::vector<ConnectionSlot> slots(100);
    for (auto& s : slots) {
      EXPECT_EQ(limits.Admit(A("127.0.0.2"), s), Verdict::kAdmitted);
    }
    ConnectionSlot extra;
    limits.SetLimits(0, 100);
    EXPECT_EQ(limits.Admit(A("127.0.0.2"), extra), Verdict::kClientLimit);
    EXPECT_EQ(limits.Admit(A("127.0.0.3"), extra), Verdict::kAdmitted);
    // Admit gives `extra`'s place back first: 100 open again.
    limits.SetLimits(100, 0);
    EXPECT_EQ(limits.Admit(A("127.0.0.4"), extra), Verdict::kTotalLimit);
    slots.pop_back();
    EXPECT_EQ(limits.Admit(A("127.0.0.4"), extra), Verdict::kAdmitted);
  }
}

TEST(ConnectionLimitsTest, MovedSlotsReleaseOnce) {
  ConnectionLimits limits(0, 1);
  ConnectionSlot a;
  ASSERT_EQ(limits.Admit(A("127.0.0.2"), a), Verdict::kAdmitted);
  // Moving passes the place to b; Release on the moved-from a must not free it, as the refused
  // probe shows.
  ConnectionSlot b(std::move(a));
  EXPECT_FALSE(a.held());
  a.Release();  // nothing: moved from
  ConnectionSlot probe;
  EXPECT_EQ(limits.Admit(A("127.0.0.2"), probe), Verdict::kClientLimit);
  ConnectionSlot c;
  c = std::move(b);
  EXPECT_EQ(limits.Admit(A("127.0.0.2"), probe), Verdict::kClientLimit);
  // Assigning an empty slot releases the place c held.
  c = ConnectionSlot();
  EXPECT_EQ(limits.Admit(A("127.0.0.2"), probe), Verdict::kAdmitted);
}

TEST(ConnectionLimitsTest, CountsStayExactUnderConcurrentUse) {
  ConnectionLimits limits(0, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&limits, t] {
      // t % 2 spreads the four threads over two consecutive addresses; each slot is destroyed at
      // the end of its iteration, giving its place back.
      const auto client = asio::ip::make_address_v4(0x7F000002u + t % 2);
      for (int i = 0; i < 2000; ++i) {
        ConnectionSlot slot;
        limits.Admit(client, slot);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every place given back: one connection per client fits again.
  limits.SetLimits(2, 1);
  ConnectionSlot first, second;
  EXPECT_EQ(limits.Admit(A("127.0.0.2"), first), Verdict::kAdmitted);
  EXPECT_EQ(limits.Admit(A("127.0.0.3"), second), Verdict::kAdmitted);
}

}  // namespace
}  // namespace kvx
