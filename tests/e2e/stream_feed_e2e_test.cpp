// The stream feed end to end: the built program, a three-server JetStream
// cluster on loopback inside the private network namespace, and the
// frames of a load checked in the stream by their message identity.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/answered_load.h"
#include "e2e/harness.h"
#include "e2e/nats_cluster.h"
#include "e2e/operator_texts.h"
#include "e2e/stream_client.h"
#include "fakes/read_file.h"

namespace kvx::e2e {
namespace {

constexpr char kStream[] = "KAVERO";

// The cluster tests run in the release and debug builds: a sanitized
// gateway and three servers under a load take minutes of the CI's two
// cores for what the unit tests of the forwarder already show there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#define KVX_REQUIRE_STREAM_CLUSTER()                                        \
  do {                                                                      \
    KVX_REQUIRE_NATS_SERVER();                                              \
    if (kSanitized) GTEST_SKIP() << "cluster tests run without sanitizers"; \
  } while (0)

// What the stream holds for a load: the message of each tag, and that no
// identity and no tag is there twice.
struct Held {
  std::map<std::string, StreamMessage> by_tag;
  std::vector<std::string> duplicates;
};

Held ReadHeld(StreamClient& client) {
  Held held;
  std::set<std::string> ids;
  for (StreamMessage& m : client.ReadAll(kStream)) {
    const std::string id = m.Header("Nats-Msg-Id");
    const std::string tag = m.Header("Kvx-Tag");
    if (!ids.insert(id).second || held.by_tag.count(tag) != 0) {
      held.duplicates.push_back(id + " " + tag);
    }
    held.by_tag[tag] = std::move(m);
  }
  return held;
}

// Every answered frame once, its payload the bytes of its decoded archive
// file, and each client's frames in the order it sent them.
void ExpectEveryAnsweredFrameOnce(StreamClient& client,
                                  const AnsweredLoad& load,
                                  const std::string& archive) {
  // Counted first (one request), read once (a request per message). The
  // stream may also hold frames whose reply the kill cut off, so the count
  // reaching the answered ones is not the end: it must also have stopped
  // growing for a second.
  std::uint64_t counted = 0;
  auto changed = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto state = client.State(kStream);
        const auto now = std::chrono::steady_clock::now();
        if (state && state->messages != counted) {
          counted = state->messages;
          changed = now;
        }
        return counted >= load.answered().size() &&
               now - changed >= std::chrono::seconds(1);
      },
      std::chrono::seconds(30)))
      << "the stream holds " << counted << " messages of "
      << load.answered().size() << " answered";
  const Held held = ReadHeld(client);
  EXPECT_TRUE(held.duplicates.empty()) << held.duplicates.front();
  EXPECT_GE(held.by_tag.size(), load.answered().size());
  for (const auto& [tag, message] : load.answered()) {
    const auto it = held.by_tag.find(tag);
    ASSERT_NE(it, held.by_tag.end()) << tag << " answered, not in the stream";
    const StreamMessage& m = it->second;
    EXPECT_EQ(m.payload, ReadWholeFile(archive + m.Header("Kvx-File"))) << tag;
    EXPECT_EQ(m.subject, "kavero." + m.Header("Kvx-Type")) << tag;
  }
  // Each client's frames by their number ("l3-17": client l3, frame 17):
  // their stream sequences rise with it.
  std::map<std::string, std::map<int, std::uint64_t>> sequences;
  for (const auto& [tag, m] : held.by_tag) {
    const std::size_t dash = tag.rfind('-');
    if (dash == std::string::npos) continue;
    sequences[tag.substr(0, dash)][std::stoi(tag.substr(dash + 1))] =
        m.sequence;
  }
  int overtaken = 0;
  std::string first;
  for (const auto& [who, by_number] : sequences) {
    std::uint64_t last = 0;
    for (const auto& [n, sequence] : by_number) {
      if (sequence < last && overtaken++ == 0) {
        first = who + "-" + std::to_string(n);
      }
      last = std::max(last, sequence);
    }
  }
  EXPECT_EQ(overtaken, 0) << first
                          << " stored after a later frame of its client";
}

std::map<std::string, std::string> FeedSettings(const NatsCluster& cluster,
                                                const std::string& ack) {
  return {{"OutputToFile", "True"},
          {"StreamServers", cluster.Urls()},
          {"StreamAck", ack},
          {"GatewayName", "gw-e2e"}};
}

std::optional<JsonEvent> WaitForEntryWith(ServiceProcess& service,
                                          const std::string& part) {
  return service.WaitForEventMatching([&](const JsonEvent& e) {
    return e.text.find(part) != std::string::npos;
  });
}

bool HasEntry(const ServiceProcess& service, const std::string& text) {
  for (const std::string& t : service.Texts()) {
    if (t.find(text) != std::string::npos) return true;
  }
  return false;
}

// local: the stream's servers all stopped for 5 s under a load (the
// behaviour is the same for 20 s: frames are answered and wait in the
// journal), then the gateway killed and started again.
TEST(StreamFeedE2eTest, LocalSurvivesTheClusterAwayAndAGatewayKill) {
  KVX_REQUIRE_STREAM_CLUSTER();
  NatsCluster cluster;
  ASSERT_TRUE(cluster.Start());
  StreamClient client(cluster.Urls());
  ASSERT_TRUE(client.CreateStream(kStream, {"kavero.>"}, 3)) << client.error();
  ServiceProcess service;
  const std::uint16_t port = service.StartListening(FeedSettings(cluster, ""));
  ASSERT_NE(port, 0);
  EXPECT_TRUE(WaitForEntryWith(service, "naar stroom KAVERO met 3 replica's"));
  // Paced: unpaced (a pause of 0, which passes too), the clients answer
  // 40,000 to 90,000 frames while the cluster is away, and reading them
  // back, a request each, takes one to four minutes.
  AnsweredLoad load(port, 10, "l", std::chrono::milliseconds(20));
  ASSERT_TRUE(WaitFor([&] { return load.count() >= 100; }));
  for (int i = 0; i < 3; ++i) cluster.Stop(i);
  const int before = load.count();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_GT(load.count(), before + 50) << "frames not answered meanwhile";
  EXPECT_TRUE(HasEntry(service, "kan de berichten niet naar de stroom"));
  // Together: a server alone has no quorum to be ready with.
  std::vector<std::thread> starts;
  bool restarted[3] = {};
  for (int i = 0; i < 3; ++i) {
    starts.emplace_back([&, i] {
      restarted[i] = cluster.Restart(i, std::chrono::seconds(40));
    });
  }
  for (auto& t : starts) t.join();
  for (const bool ok : restarted) ASSERT_TRUE(ok);
  const int after = load.count();
  ASSERT_TRUE(WaitFor([&] { return load.count() >= after + 100; }));
  service.Signal(SIGKILL);
  service.WaitForExit();
  load.Join();
  service.Start();
  ASSERT_TRUE(service.WaitForEvent(ListenerStartedText("127.0.0.1", port)));
  StreamClient reader(cluster.Urls());
  ExpectEveryAnsweredFrameOnce(reader, load, service.dir() + "KvxTCPIP/XML/");
  EXPECT_TRUE(service.Stop());
}

// replicated: the stream's leader killed during a 20-client load.
TEST(StreamFeedE2eTest, ReplicatedAnswersOnlyWhatTheStreamHolds) {
  KVX_REQUIRE_STREAM_CLUSTER();
  NatsCluster cluster;
  ASSERT_TRUE(cluster.Start());
  StreamClient client(cluster.Urls());
  ASSERT_TRUE(client.CreateStream(kStream, {"kavero.>"}, 3)) << client.error();
  const std::string leader = client.WaitForLeader(kStream);
  ASSERT_FALSE(leader.empty());
  ServiceProcess service;
  const std::uint16_t port =
      service.StartListening(FeedSettings(cluster, "replicated"));
  ASSERT_NE(port, 0);
  AnsweredLoad load(port, 20, "r");
  ASSERT_TRUE(WaitFor([&] { return load.count() >= 300; }));
  cluster.Kill(cluster.IndexOf(leader));
  const int at_kill = load.count();
  ASSERT_TRUE(WaitFor([&] { return load.count() >= at_kill + 300; }))
      << "the load did not go on after the leader's loss";
  EXPECT_TRUE(service.Stop());
  load.Join();
  StreamClient reader(cluster.Urls());
  ExpectEveryAnsweredFrameOnce(reader, load, service.dir() + "KvxTCPIP/XML/");
}

// TLS with a CA that did not sign the servers' certificates: an error
// entry that says so, no message reaches the stream in clear text, and the
// frames (local) are still answered.
TEST(StreamFeedE2eTest, AWrongCaIsAnErrorNeverClearText) {
  KVX_REQUIRE_NATS_SERVER();
  NatsClusterOptions options;
  options.servers = 1;
  options.tls = true;
  NatsCluster cluster(options);
  ASSERT_TRUE(cluster.Start());
  StreamClient client(StreamClientOptions{cluster.Urls(), cluster.CaFile(), "",
                                          "", kTimeout, ""});
  ASSERT_TRUE(client.CreateStream(kStream, {"kavero.>"}, 1)) << client.error();
  auto settings = FeedSettings(cluster, "");
  settings["StreamCA"] = cluster.certificates()->other_ca();
  ServiceProcess service;
  const std::uint16_t port = service.StartListening(settings);
  ASSERT_NE(port, 0);
  const auto entry =
      WaitForEntryWith(service, "kan de berichten niet naar de stroom sturen");
  ASSERT_TRUE(entry) << ::testing::PrintToString(service.Texts());
  EXPECT_EQ(entry->type, 1);  // error
  EXPECT_NE(entry->text.find("SSL"), std::string::npos) << entry->text;
  AnsweredLoad load(port, 2, "t");
  ASSERT_TRUE(WaitFor([&] { return load.count() >= 20; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(client.State(kStream)->messages, 0u);
  EXPECT_TRUE(service.Stop());
  load.Join();
}

// user:password in the StreamServers URL against servers that require an
// account: forwarded with the right password; with a wrong one an error
// entry that says why (and not the password), nothing in the stream, and
// the frames (local) still answered.
TEST(StreamFeedE2eTest, TheAccountInTheUrlIsUsedAndAWrongPasswordRefused) {
  KVX_REQUIRE_NATS_SERVER();
  NatsClusterOptions options;
  options.servers = 1;
  options.users = {{"gateway", "s3cret", {}, {}}};
  NatsCluster cluster(options);
  ASSERT_TRUE(cluster.Start());
  const std::string server =
      "127.0.0.1:" + std::to_string(cluster.slot(0).client_port);
  StreamClient client({.urls = "nats://" + server,
                       .ca = "",
                       .user = "gateway",
                       .password = "s3cret",
                       .connect_timeout = kTimeout,
                       .creds = ""});
  ASSERT_TRUE(client.CreateStream(kStream, {"kavero.>"}, 1)) << client.error();
  for (const bool right : {false, true}) {
    SCOPED_TRACE(right ? "right password" : "wrong password");
    const std::string password = right ? "s3cret" : "gue55";
    auto settings = FeedSettings(cluster, "");
    settings["StreamServers"] = "nats://gateway:" + password + "@" + server;
    ServiceProcess service;
    const std::uint16_t port = service.StartListening(settings);
    ASSERT_NE(port, 0);
    AnsweredLoad load(port, 2, right ? "p" : "w");
    ASSERT_TRUE(WaitFor([&] { return load.count() >= 20; }));
    if (right) {
      EXPECT_TRUE(service.Stop());
      load.Join();
      service.Start();  // what was still in the journal goes now
      // Up before the stop below: a stop signal in the first moments of a
      // start ends the program before it handles signals (status 143).
      ASSERT_TRUE(service.WaitForEvent(ListenerStartedText("127.0.0.1", port)));
      ExpectEveryAnsweredFrameOnce(client, load,
                                   service.dir() + "KvxTCPIP/XML/");
    } else {
      const auto entry = WaitForEntryWith(
          service, "kan de berichten niet naar de stroom sturen");
      ASSERT_TRUE(entry) << ::testing::PrintToString(service.Texts());
      EXPECT_EQ(entry->type, 1);  // error
      EXPECT_NE(entry->text.find("Authorization"), std::string::npos)
          << entry->text;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(client.State(kStream)->messages, 0u);
      EXPECT_TRUE(service.Stop());
      load.Join();
    }
    for (const std::string& text : service.Texts()) {
      EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
    if (right) {
      EXPECT_TRUE(service.Stop());
    }
  }
}

}  // namespace
}  // namespace kvx::e2e
