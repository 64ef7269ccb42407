// kvx-collect against a real JetStream cluster: killed and restarted while
// messages arrive, its directory ends with exactly one whole file per
// message; hostile headers and payloads give safe names and lose nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "e2e/nats_cluster.h"
#include "e2e/stream_client.h"

namespace kvx::e2e {
namespace {

const std::string kCollect = KVX_COLLECT_BINARY;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One kvx-collect run after another on one directory, their output kept.
class Collector {
 public:
  Collector(std::vector<std::string> args) : args_(std::move(args)) {
    args_.insert(args_.end(), {"--dir", drop_.path()});
  }
  ~Collector() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      WaitForProgram(pid_);
    }
  }
  const std::string& dir() const { return drop_.path(); }
  void Start() {
    pid_ =
        StartProgram(kCollect, args_, io_.path() + "/out", io_.path() + "/err");
    ASSERT_GT(pid_, 0);
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    WaitForProgram(pid_);
    pid_ = -1;
  }
  // SIGTERM: the exit status.
  std::optional<int> Stop() {
    ::kill(pid_, SIGTERM);
    auto status = WaitForProgram(pid_);
    if (status) pid_ = -1;
    return status;
  }
  std::string Out() const { return ReadWholeFile(io_.path() + "/out"); }
  std::string Err() const { return ReadWholeFile(io_.path() + "/err"); }
  std::size_t Files() const { return FileNames(drop_.path()).size(); }
  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> out;
    for (const auto& n : FileNames(drop_.path())) {
      out[n] = ReadWholeFile(drop_.path() + "/" + n);
    }
    return out;
  }

 private:
  std::vector<std::string> args_;
  TempDir drop_{"kvx-drop"};
  TempDir io_{"kvx-collect-io"};
  pid_t pid_ = -1;
};

// The headers a gateway sends with a frame's message.
Headers GatewayHeaders(const std::string& gateway, int n,
                       const std::string& file) {
  return {{"Nats-Msg-Id", gateway + "-" + std::to_string(n)},
          {"Kvx-Gateway", gateway},
          {"Kvx-Peer", "127.0.0.1:" + std::to_string(40000 + n % 20)},
          {"Kvx-Type", "COM"},
          {"Kvx-Tag", std::to_string(n)},
          {"Kvx-Reply", "INF"},
          {"Kvx-Received", "2026-12-13T12:00:00.000Z"},
          {"Kvx-Raw-File",
           "TCP_COMx_13122026120000121_" + std::to_string(n) + ".TXT"},
          {"Kvx-File", file}};
}

TEST(CollectE2eTest, KilledAndRestartedUnderLoadKeepsOneFilePerMessage) {
  KVX_REQUIRE_NATS_SERVER();
  NatsCluster cluster;
  ASSERT_TRUE(cluster.Start());
  StreamClient client(cluster.Urls());
  ASSERT_TRUE(client.CreateStream("KVX", {"kavero.>"}, 3)) << client.error();
  Collector collect({"--server", cluster.Urls(), "--stream", "KVX", "--durable",
                     "dispatch", "--sync", "--batch", "16", "--ack-wait", "1"});
  collect.Start();

  // Two gateways whose archive names are the same: the names stay apart by
  // the gateway's. Payloads hold every byte value.
  constexpr int kPerGateway = 300;
  std::map<std::string, std::string> want;
  std::atomic<bool> published{false};
  std::thread publisher([&] {
    for (int n = 1; n <= kPerGateway; ++n) {
      for (const std::string gw : {"gw1", "gw2"}) {
        const std::string file =
            "TCP_COM_13122026120000121_" + std::to_string(n) + ".XML";
        std::string payload = gw + " " + std::to_string(n) + " ";
        for (int b = 0; b < 256; b += 1 + n % 7)
          payload += static_cast<char>(b);
        const PublishResult r = client.PublishRetrying(
            "kavero.COM", payload, GatewayHeaders(gw, n, file));
        EXPECT_TRUE(r.ok) << r.error;
        want[gw + "_" + file] = payload;
      }
    }
    published = true;
  });
  // Killed twice while messages arrive, restarted each time.
  for (std::size_t at : {100u, 300u}) {
    EXPECT_TRUE(WaitFor([&] { return collect.Files() >= at; }));
    collect.Kill();
    collect.Start();
  }
  publisher.join();
  ASSERT_TRUE(published);
  EXPECT_TRUE(WaitFor([&] { return collect.Files() >= want.size(); },
                      milliseconds(30000)));
  // Let redeliveries of the killed runs' last batches come and go.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(collect.Stop(), 0) << collect.Err();
  EXPECT_EQ(collect.Contents(), want);
  EXPECT_FALSE(Has(collect.Err(), "warning")) << collect.Err();
}

TEST(CollectE2eTest, HostileMessagesGetSafeNamesAndNothingIsLost) {
  KVX_REQUIRE_NATS_SERVER();
  NatsCluster cluster(
      {.servers = 1, .tls = false, .users = {}, .extra_config = ""});
  ASSERT_TRUE(cluster.Start());
  StreamClient client(cluster.Url(0));
  ASSERT_TRUE(client.CreateStream("KVX", {"kavero.>"}, 1)) << client.error();
  TempDir outside("kvx-outside");
  const std::string long_name(10240, 'n');
  const std::vector<std::pair<std::string, Headers>> messages = {
      {"climbs", {{"Kvx-Gateway", "gw1"}, {"Kvx-File", "../x"}}},
      {"escapes",
       {{"Kvx-Gateway", "../../" + outside.path()},
        {"Kvx-File", outside.path() + "/y"}}},
      {"long", {{"Kvx-Gateway", long_name}, {"Kvx-File", long_name}}},
      {"controls", {{"Kvx-Gateway", "gw\t1"}, {"Kvx-File", "a\x01\x7F.XML"}}},
      {"", {{"Kvx-Gateway", "gw1"}, {"Kvx-File", "empty.XML"}}},
      {"bare", {}},
      {"first", {{"Kvx-Gateway", "gw1"}, {"Kvx-File", "same.XML"}}},
      {"second", {{"Kvx-Gateway", "gw1"}, {"Kvx-File", "same.XML"}}},
      {"first", {{"Kvx-Gateway", "gw1"}, {"Kvx-File", "same.XML"}}},
  };
  for (const auto& [payload, headers] : messages) {
    ASSERT_TRUE(client.Publish("kavero.COM", payload, headers).ok);
  }
  Collector collect(
      {"-s", cluster.Url(0), "--stream", "KVX", "--durable", "dispatch"});
  collect.Start();
  // Eight files: the repeated "first" is the same bytes under its name.
  EXPECT_TRUE(WaitFor([&] { return collect.Files() >= 8; }));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(collect.Stop(), 0) << collect.Err();
  const auto files = collect.Contents();
  std::multiset<std::string> payloads;
  for (const auto& [name, bytes] : files) {
    payloads.insert(bytes);
    EXPECT_LE(name.size(), 255u);
    EXPECT_NE(name[0], '.') << name;
    EXPECT_EQ(name.find_first_of("/\t\x01\x7F"), std::string::npos) << name;
  }
  EXPECT_EQ(payloads,
            (std::multiset<std::string>{"climbs", "escapes", "long", "controls",
                                        "", "bare", "first", "second"}));
  EXPECT_EQ(files.at("gw1_same.XML"), "first");
  EXPECT_EQ(files.at("gw1_same~2.XML"), "second");
  EXPECT_EQ(files.at("stream-6.msg"), "bare");
  EXPECT_TRUE(Has(collect.Err(), "gw1_same~2.XML")) << collect.Err();
  EXPECT_TRUE(FileNames(outside.path()).empty());
  EXPECT_TRUE(Has(collect.Out(),
                  "7 written, 1 already there, 1 under a "
                  "distinct name"))
      << collect.Out();
}

TEST(CollectE2eTest, RefusesWhatItCannotDo) {
  KVX_REQUIRE_NATS_SERVER();
  NatsCluster cluster(
      {.servers = 1, .tls = false, .users = {}, .extra_config = ""});
  ASSERT_TRUE(cluster.Start());
  TempDir drop("kvx-drop");
  const std::string url = cluster.Url(0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"no stream",
       {"-s", url, "--stream", "NOPE", "--durable", "d", "--dir", drop.path()},
       1,
       "NOPE"},
      {"no directory",
       {"-s", url, "--stream", "KVX", "--durable", "d", "--dir",
        drop.path() + "/missing"},
       1,
       "no directory"},
      {"usage", {"--stream", "KVX"}, 64, "Try 'kvx-collect --help'"},
      {"help", {"--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    const RunResult r = RunProgram(kCollect, c.args);
    EXPECT_EQ(r.exit_status, c.status) << c.what << ": " << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << c.what << ": " << r.err;
  }
}

}  // namespace
}  // namespace kvx::e2e
