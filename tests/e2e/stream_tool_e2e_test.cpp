// kvx-stream against a real JetStream cluster: makes the stream, shows its
// state and replicas, prints messages with their headers, over TLS with a
// password in the URL; clear failures for a wrong CA, password or stream.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>

#include "e2e/harness.h"
#include "e2e/nats_cluster.h"
#include "e2e/stream_client.h"

namespace kvx::e2e {
namespace {

const std::string kStream = KVX_STREAM_BINARY;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(StreamToolE2eTest, CreatesShowsAndTailsAReplicatedStream) {
  KVX_REQUIRE_NATS_SERVER();
  NatsCluster cluster;
  ASSERT_TRUE(cluster.Start());
  const RunResult made = RunProgram(
      kStream, {"--server", cluster.Urls(), "create", "KVX", "--max-age", "1d",
                "--duplicate-window", "1m", "--max-bytes", "1G"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  EXPECT_TRUE(Has(made.out, "Subjects          kavero.>\n")) << made.out;
  EXPECT_TRUE(Has(made.out, "Replicas          3\n")) << made.out;
  EXPECT_TRUE(Has(made.out, "Max age           86400 s\n")) << made.out;
  EXPECT_TRUE(Has(made.out, "Max bytes         1073741824\n")) << made.out;
  EXPECT_TRUE(Has(made.out, "Duplicate window  60 s\n")) << made.out;

  StreamClient client(cluster.Urls());
  ASSERT_NE(client.WaitForLeader("KVX"), "");
  const Headers headers = {{"Nats-Msg-Id", "gw1-1"},
                           {"Kvx-Gateway", "gw1"},
                           {"Kvx-Type", "COM"},
                           {"Kvx-Peer", "127.0.0.1:40000"}};
  ASSERT_TRUE(
      client.Publish("kavero.COM", "<MSG>\x01\r\nline two", headers).ok);
  ASSERT_TRUE(client.Publish("kavero.ABC", "", {{"Nats-Msg-Id", "gw1-2"}}).ok);

  const RunResult info =
      RunProgram(kStream, {"info", "KVX", "--server", cluster.Urls()});
  ASSERT_EQ(info.exit_status, 0) << info.err;
  EXPECT_TRUE(Has(info.out, "Messages          2\n")) << info.out;
  EXPECT_TRUE(Has(info.out, "Leader            n")) << info.out;
  EXPECT_TRUE(Has(info.out, ", current, ")) << info.out;

  const RunResult all = RunProgram(
      kStream, {"tail", "KVX", "--all", "--count", "2", "-s", cluster.Urls()});
  ASSERT_EQ(all.exit_status, 0) << all.err;
  EXPECT_TRUE(Has(all.out, "--- 1 kavero.COM ")) << all.out;
  EXPECT_TRUE(Has(all.out, "Kvx-Gateway: gw1\n")) << all.out;
  EXPECT_TRUE(Has(all.out, "Kvx-Peer: 127.0.0.1:40000\n")) << all.out;
  // A control byte of the payload never reaches the terminal as it is.
  EXPECT_TRUE(Has(all.out, "<MSG>\\x01\nline two\n")) << all.out;
  EXPECT_TRUE(Has(all.out, "--- 2 kavero.ABC ")) << all.out;
  EXPECT_TRUE(Has(all.out, " 0 bytes\n")) << all.out;
}

TEST(StreamToolE2eTest, TailWaitsForNewMessages) {
  KVX_REQUIRE_NATS_SERVER();
  NatsCluster cluster(
      {.servers = 1, .tls = false, .users = {}, .extra_config = ""});
  ASSERT_TRUE(cluster.Start());
  StreamClient client(cluster.Url(0));
  ASSERT_TRUE(client.CreateStream("KVX", {"kavero.>"}, 1));
  ASSERT_TRUE(client.Publish("kavero.COM", "old").ok);
  TempDir io("kvx-tail");
  const pid_t tail =
      StartProgram(kStream, {"tail", "KVX", "-n", "1", "-s", cluster.Url(0)},
                   io.path() + "/out", io.path() + "/err");
  ASSERT_GT(tail, 0);
  // Not knowing when the tail has looked at the stream, publish until it
  // has printed one and ended.
  std::optional<int> status;
  for (int i = 0; i < 100 && !status; ++i) {
    ASSERT_TRUE(client.Publish("kavero.COM", "new " + std::to_string(i)).ok);
    status = WaitForProgram(tail, milliseconds(100));
  }
  if (!status) {
    ::kill(tail, SIGKILL);
    WaitForProgram(tail);
  }
  ASSERT_EQ(status, 0) << ReadWholeFile(io.path() + "/err");
  const std::string out = ReadWholeFile(io.path() + "/out");
  EXPECT_FALSE(Has(out, "old")) << out;
  EXPECT_TRUE(Has(out, "\nnew ")) << out;
}

TEST(StreamToolE2eTest, TlsPasswordsAndFailures) {
  KVX_REQUIRE_NATS_SERVER();
  NatsCluster cluster({.servers = 1,
                       .tls = true,
                       .users = {{"admin", "s3cret", {}, {}}},
                       .extra_config = ""});
  ASSERT_TRUE(cluster.Start());
  const std::string port = std::to_string(cluster.slot(0).client_port);
  const std::string good = "tls://admin:s3cret@127.0.0.1:" + port;
  const RunResult made =
      RunProgram(kStream, {"create", "KVX", "--replicas", "1", "--server", good,
                           "--ca", cluster.CaFile()});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  EXPECT_TRUE(Has(made.out, "Replicas          1\n")) << made.out;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  } cases[] = {
      {"other CA",
       {"info", "KVX", "-s", good, "--ca", cluster.certificates()->other_ca()},
       1,
       "cannot connect to tls://admin:***@127.0.0.1:"},
      {"wrong password",
       {"info", "KVX", "-s", "tls://admin:guess@127.0.0.1:" + port, "--ca",
        cluster.CaFile()},
       1,
       "cannot connect"},
      {"clear text",
       {"info", "KVX", "-s", "nats://admin:s3cret@127.0.0.1:" + port},
       1,
       "cannot connect"},
      {"no stream",
       {"info", "NOPE", "-s", good, "--ca", cluster.CaFile()},
       1,
       "no stream NOPE"},
      {"missing CA file",
       {"info", "KVX", "-s", good, "--ca", "/nonexistent.pem"},
       1,
       "/nonexistent.pem"},
      {"usage", {"info"}, 64, "Try 'kvx-stream --help'"},
      {"help", {"--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    const RunResult r = RunProgram(kStream, c.args, {}, milliseconds(20000));
    EXPECT_EQ(r.exit_status, c.status) << c.what << ": " << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << c.what << ": " << r.err;
    EXPECT_FALSE(Has(r.err, "s3cret")) << c.what << ": " << r.err;
  }
}

}  // namespace
}  // namespace kvx::e2e
