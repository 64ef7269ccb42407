// The JetStream test cluster itself: a replicated stream that keeps its
// messages, payloads and headers byte for byte through the loss of its
// leader, servers that restart with their store, and servers that refuse
// clients without TLS or the right account.
#include "e2e/nats_cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/stream_client.h"

namespace kvx::e2e {
namespace {

TEST(NatsClusterTest, ReplicatedStreamSurvivesItsLeadersLoss) {
  KVX_REQUIRE_NATS_SERVER();
  NatsCluster cluster;
  ASSERT_TRUE(cluster.Start());
  StreamClient client(cluster.Urls());
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.CreateStream("KVX", {"kavero.>"}, 3)) << client.error();
  const std::string leader = client.WaitForLeader("KVX");
  const int leader_index = cluster.IndexOf(leader);
  ASSERT_GE(leader_index, 0) << leader;
  EXPECT_EQ(client.State("KVX")->replicas, 3);

  // A payload with every byte value, headers in order, one repeated name.
  std::string binary;
  for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
  const Headers headers = {{"Nats-Msg-Id", "gw1-1"},
                           {"Kvx-Type", "COM"},
                           {"Kvx-Note", "a"},
                           {"Kvx-Note", "b"}};
  const PublishResult first = client.Publish("kavero.COM", binary, headers);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_FALSE(first.duplicate);
  const PublishResult again = client.Publish("kavero.COM", binary, headers);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(again.sequence, first.sequence);

  cluster.Kill(leader_index);
  const std::string next = client.WaitForLeader("KVX");
  EXPECT_NE(next, "");
  EXPECT_NE(next, leader);
  const PublishResult after =
      client.Publish("kavero.ABC", "", {{"Nats-Msg-Id", "gw1-2"}});
  ASSERT_TRUE(after.ok) << after.error;
  ASSERT_TRUE(cluster.Restart(leader_index));
  EXPECT_TRUE(cluster.Running(leader_index));

  // Right after the restart a read may miss the newest message for a moment
  // (seen once under ThreadSanitizer); both must be there soon.
  std::vector<StreamMessage> messages;
  EXPECT_TRUE(WaitFor([&] {
    messages = client.ReadAll("KVX");
    return messages.size() >= 2;
  }));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].subject, "kavero.COM");
  EXPECT_EQ(messages[0].payload, binary);
  EXPECT_THAT(messages[0].headers,
              ::testing::UnorderedElementsAreArray(headers));
  EXPECT_EQ(messages[0].Header("Kvx-Note"), "a");
  EXPECT_EQ(messages[1].subject, "kavero.ABC");
  EXPECT_EQ(messages[1].payload, "");
  EXPECT_EQ(messages[1].Header("Nats-Msg-Id"), "gw1-2");
  EXPECT_EQ(messages[1].Header("Kvx-Type"), "");
}

TEST(NatsClusterTest, TlsAndAccountsAreEnforced) {
  KVX_REQUIRE_NATS_SERVER();
  NatsCluster cluster({.servers = 1,
                       .tls = true,
                       .users = {{"gateway", "s3cret", {}, {}}},
                       .extra_config = ""});
  ASSERT_TRUE(cluster.Start());
  ASSERT_EQ(cluster.Url(0).rfind("tls://", 0), 0u) << cluster.Url(0);
  const std::string plain =
      "nats://127.0.0.1:" + std::to_string(cluster.slot(0).client_port);
  struct Case {
    const char* what;
    std::string url, ca, user, password;
    bool connects;
  };
  const Case cases[] = {
      {"right CA and account", cluster.Url(0), cluster.CaFile(), "gateway",
       "s3cret", true},
      {"wrong password", cluster.Url(0), cluster.CaFile(), "gateway", "guess",
       false},
      {"no account", cluster.Url(0), cluster.CaFile(), "", "", false},
      {"another CA", cluster.Url(0), cluster.certificates()->other_ca(),
       "gateway", "s3cret", false},
      {"clear text", plain, "", "gateway", "s3cret", false},
  };
  for (const Case& c : cases) {
    StreamClient client({.urls = c.url,
                         .ca = c.ca,
                         .user = c.user,
                         .password = c.password,
                         .connect_timeout = milliseconds(0),
                         .creds = ""});
    EXPECT_EQ(client.connected(), c.connects)
        << c.what << ": " << client.error();
    if (c.connects) {
      EXPECT_TRUE(client.CreateStream("KVX", {"kavero.>"}, 1))
          << client.error();
      EXPECT_TRUE(client.Publish("kavero.COM", "x").ok) << c.what;
    }
  }
}

TEST(NatsClusterTest, StoppedServerRestartsWithItsStore) {
  KVX_REQUIRE_NATS_SERVER();
  NatsCluster cluster;
  ASSERT_TRUE(cluster.Start());
  StreamClient client(cluster.Urls());
  ASSERT_TRUE(client.CreateStream("KVX", {"kavero.>"}, 3)) << client.error();
  ASSERT_TRUE(cluster.Stop(2));
  EXPECT_FALSE(cluster.Running(2));
  // Two of three servers are a quorum.
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    const PublishResult r =
        client.PublishRetrying("kavero.COM", n, {{"Nats-Msg-Id", n}});
    ASSERT_TRUE(r.ok) << r.error;
  }
  ASSERT_TRUE(cluster.Restart(2));
  // The restarted server knows the stream from its own store.
  StreamClient third(cluster.Url(2));
  const auto state = third.State("KVX");
  ASSERT_TRUE(state) << third.error();
  EXPECT_EQ(state->messages, 20u);
  EXPECT_EQ(state->replicas, 3);
}

}  // namespace
}  // namespace kvx::e2e
