// The stream feed with a NATS credentials file (StreamCredentials, and
// kvx-stream's --creds) against a real server that trusts an operator: the
// user's token and seed get every answered frame into the stream once; a
// user of an account the servers do not know, a seed that is not the
// token's, or a damaged seed gets an error entry that says why (never the
// seed), nothing in the stream, and the frames answered all the same.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "e2e/answered_load.h"
#include "e2e/harness.h"
#include "e2e/nats_cluster.h"
#include "e2e/nats_trust.h"
#include "e2e/operator_texts.h"
#include "e2e/stream_client.h"
#include "fakes/read_file.h"
#include "fakes/temp_dir.h"

namespace kvx::e2e {
namespace {

constexpr char kStream[] = "KAVERO";
constexpr char kRefused[] = "kan de berichten niet naar de stroom sturen";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One server trusting a fresh operator, and credentials files beside it.
class StreamCredentialsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVX_REQUIRE_NATS_SERVER();
    cluster_ = std::make_unique<NatsCluster>(
        NatsClusterOptions{.servers = 1,
                           .tls = false,
                           .users = {},
                           .extra_config = OperatorModeConfig(trust_)});
    ASSERT_TRUE(cluster_->Start());
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string GoodCredentials() {
    return Write("good.creds",
                 CredentialsText(trust_.user_jwt, trust_.user_key.seed));
  }
  std::map<std::string, std::string> Settings(const std::string& creds) {
    return {{"OutputToFile", "True"},
            {"StreamServers", cluster_->Url(0)},
            {"StreamCredentials", creds},
            {"GatewayName", "gw-creds"}};
  }

  const NatsTrust trust_ = MakeNatsTrust();
  TempDir dir_{"kvx-creds"};
  std::unique_ptr<NatsCluster> cluster_;
};

// The nkey text form: base32 and the CRC of the known check values, and a
// key's lengths and kind letters; two keys of a kind differ.
TEST(NatsTrustTest, KeysHaveTheNKeyTextForm) {
  EXPECT_EQ(Base32(""), "");
  EXPECT_EQ(Base32("f"), "MY");
  EXPECT_EQ(Base32("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(NKeyCrc16("123456789"), 0x31C3);
  for (const auto& [kind, letter] : {std::pair{NKeyKind::kOperator, 'O'},
                                     {NKeyKind::kAccount, 'A'},
                                     {NKeyKind::kUser, 'U'}}) {
    const NKey a = MakeNKey(kind);
    EXPECT_EQ(a.public_key.size(), 56u);
    EXPECT_EQ(a.public_key[0], letter);
    EXPECT_EQ(a.seed.size(), 58u);
    EXPECT_EQ(a.seed.substr(0, 2), std::string("S") + letter);
    EXPECT_NE(a.seed, MakeNKey(kind).seed);
  }
}

// kvx-stream makes the stream with the file and is refused without it; the
// gateway forwards every answered frame once.
TEST_F(StreamCredentialsE2eTest, TheFeedAndTheToolAuthenticateWithTheFile) {
  const std::string creds = GoodCredentials();
  const RunResult refused = RunProgram(
      KVX_STREAM_BINARY,
      {"-s", cluster_->Url(0), "create", kStream, "--replicas", "1"});
  EXPECT_EQ(refused.exit_status, 1) << refused.out;
  EXPECT_TRUE(Has(refused.err, "Authorization")) << refused.err;
  const RunResult made =
      RunProgram(KVX_STREAM_BINARY, {"-s", cluster_->Url(0), "--creds", creds,
                                     "create", kStream, "--replicas", "1"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  EXPECT_TRUE(Has(made.out, "Replicas          1\n")) << made.out;

  ServiceProcess service;
  const std::uint16_t port = service.StartListening(Settings(creds));
  ASSERT_NE(port, 0);
  EXPECT_TRUE(service.WaitForEventMatching([](const JsonEvent& e) {
    return Has(e.text, "naar stroom KAVERO met maar 1 replica");
  })) << ::testing::PrintToString(service.Texts());
  AnsweredLoad load(port, 2, "c");
  ASSERT_TRUE(WaitFor([&] { return load.count() >= 20; }));
  EXPECT_TRUE(service.Stop());
  load.Join();
  service.Start();  // what was still in the journal goes now
  ASSERT_TRUE(service.WaitForEvent(ListenerStartedText("127.0.0.1", port)));

  StreamClient client({.urls = cluster_->Url(0),
                       .ca = "",
                       .user = "",
                       .password = "",
                       .connect_timeout = kTimeout,
                       .creds = creds});
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(WaitFor([&] {
    const auto state = client.State(kStream);
    return state && state->messages >= load.answered().size();
  }));
  std::set<std::string> ids;
  std::set<std::string> tags;
  const std::string archive = service.dir() + "KvxTCPIP/XML/";
  for (const StreamMessage& m : client.ReadAll(kStream)) {
    EXPECT_TRUE(ids.insert(m.Header("Nats-Msg-Id")).second) << m.sequence;
    EXPECT_TRUE(tags.insert(m.Header("Kvx-Tag")).second) << m.sequence;
    EXPECT_EQ(m.payload, ReadWholeFile(archive + m.Header("Kvx-File")));
  }
  for (const auto& [tag, message] : load.answered()) {
    EXPECT_EQ(tags.count(tag), 1u) << tag << " answered, not in the stream";
  }
  EXPECT_TRUE(service.Stop());
}

// Credentials the server refuses or the client cannot use: an error entry
// naming why, without the seed; nothing in the stream; frames answered
// (local).
TEST_F(StreamCredentialsE2eTest,
       RefusedCredentialsAreAnErrorEntryAndNoMessage) {
  StreamClient client({.urls = cluster_->Url(0),
                       .ca = "",
                       .user = "",
                       .password = "",
                       .connect_timeout = kTimeout,
                       .creds = GoodCredentials()});
  ASSERT_TRUE(client.CreateStream(kStream, {"kavero.>"}, 1)) << client.error();
  const NKey stranger = MakeNKey(NKeyKind::kAccount);
  const NKey other_user = MakeNKey(NKeyKind::kUser);
  std::string damaged = trust_.user_key.seed;
  damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
  const struct Case {
    const char* what;
    std::string jwt;
    std::string seed;
    const char* reason;  // a part of the entry
  } cases[] = {
      {"user of an unknown account", MakeUserJwt(stranger, trust_.user_key),
       trust_.user_key.seed, "Authorization Violation"},
      {"seed of another user", trust_.user_jwt, other_user.seed,
       "Authorization Violation"},
      {"damaged seed", trust_.user_jwt, damaged, "checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceProcess service;
    const std::uint16_t port = service.StartListening(
        Settings(Write("bad.creds", CredentialsText(c.jwt, c.seed))));
    ASSERT_NE(port, 0);
    const auto entry = service.WaitForEventMatching(
        [](const JsonEvent& e) { return Has(e.text, kRefused); });
    ASSERT_TRUE(entry) << ::testing::PrintToString(service.Texts());
    EXPECT_EQ(entry->type, 1);  // error
    EXPECT_TRUE(Has(entry->text, c.reason)) << entry->text;
    AnsweredLoad load(port, 2, "x");
    ASSERT_TRUE(WaitFor([&] { return load.count() >= 10; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto state = client.State(kStream);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->messages, 0u);
    EXPECT_TRUE(service.Stop());
    load.Join();
    const std::string seed_body = c.seed.substr(2);
    for (const std::string& text : service.Texts()) {
      EXPECT_FALSE(Has(text, seed_body)) << text;
    }
    EXPECT_FALSE(Has(service.Stdout() + service.Stderr(), seed_body));
  }
}

}  // namespace
}  // namespace kvx::e2e
