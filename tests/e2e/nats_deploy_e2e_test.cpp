// The cluster configuration of deploy/nats: accepted by nats-server -t with
// its secrets given, refused without them; and run as three machines on
// loopback (addresses, ports, store and certificates rewritten): a TLS-only
// cluster where the operator makes an R3 stream, a gateway publishes but
// may not make streams, and kvx-collect consumes.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "e2e/nats_cluster.h"
#include "e2e/stream_client.h"
#include "fakes/read_file.h"

namespace kvx::e2e {
namespace {

// The recipe file that both tests read, and the two programs that the loopback test runs, each
// given as a macro.
const std::string kRecipe = KVX_NATS_RECIPE;
const std::string kStream = KVX_STREAM_BINARY;
const std::string kCollect = KVX_COLLECT_BINARY;

// First asserts that `from` occurs at least once, so a recipe that loses a placeholder fails the
// test instead of running with deployment values. The fatal assertion returns from this helper
// only. The search resumes after the inserted text, so a `to` that contains `from` is not
// rewritten again.
void ReplaceAll(std::string& text, const std::string& from,
                const std::string& to) {
  ASSERT_NE(text.find(from), std::string::npos) << from;
  for (auto at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The recipe with the test's certificates.
std::string WithCertificates(std::string text, TestCertificates& certs) {
  // Points the recipe's three deployment certificate paths at the test's node certificate, key and
  // CA. Each path must occur in the recipe.
  ReplaceAll(text, "/etc/nats/certs/server.pem", certs.Path("node.pem"));
  ReplaceAll(text, "/etc/nats/certs/server.key", certs.Path("node.key"));
  ReplaceAll(text, "/etc/nats/certs/ca.pem", certs.ca());
  return text;
}

// One server of the three; killed, if it runs, with the object.
struct Machine {
  // Copying is deleted, so each process is killed once. With no move either, the machines live in
  // a vector that is sized once at construction.
  Machine() = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  // Kills and reaps a server that was started (pid above 0), so a failing test leaves no process
  // behind.
  ~Machine() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      WaitForProgram(pid);
    }
  }
  // The ports are picked when the machine is made. All three machines exist before any
  // configuration is written, so each one can name the others' route ports.
  std::uint16_t client = FreeTcpPort();
  std::uint16_t route = FreeTcpPort();
  std::uint16_t monitor = FreeTcpPort();
  pid_t pid = -1;
};

// Rewrites the recipe for machine `index`: the name nats1 becomes nats<index+1> (index 1 gives
// nats2), and the listen addresses move to loopback on this machine's ports. All three peer route
// names, this machine's own included, become loopback route ports.
std::string MachineConfig(std::string text, int index,
                          const std::vector<Machine>& machines,
                          const std::string& store) {
  const auto port = [](std::uint16_t p) { return std::to_string(p); };
  const Machine& m = machines[index];
  ReplaceAll(text, "NAME: nats1", "NAME: nats" + std::to_string(index + 1));
  ReplaceAll(text, "0.0.0.0:4222", "127.0.0.1:" + port(m.client));
  ReplaceAll(text, "0.0.0.0:6222", "127.0.0.1:" + port(m.route));
  ReplaceAll(text, "127.0.0.1:8222", "127.0.0.1:" + port(m.monitor));
  for (int i = 0; i < 3; ++i) {
    ReplaceAll(text, "nats" + std::to_string(i + 1) + ".example.nl:6222",
               "127.0.0.1:" + port(machines[i].route));
  }
  // Each $<USER>_PASSWORD reference becomes a quoted literal such as "GATEWAY-pass". The servers
  // then need no environment, and with_user below uses the same passwords.
  ReplaceAll(text, "/var/lib/nats", store);
  for (const char* user : {"GATEWAY", "COLLECTOR", "OPERATOR"}) {
    ReplaceAll(text, std::string("$") + user + "_PASSWORD",
               std::string("\"") + user + "-pass\"");
  }
  return text;
}

TEST(NatsDeployE2eTest, ConfigurationIsValidWithItsSecrets) {
  KVX_REQUIRE_NATS_SERVER();
  TestCertificates certs;
  certs.MakeServer("node", "nats1.example.nl", /*also_client=*/true);
  TempDir dir("kvx-nats-deploy");
  const std::string path = dir.path() + "/nats-server.conf";
  std::ofstream(path) << WithCertificates(ReadWholeFile(kRecipe), certs);
  // nats-server -t only checks the configuration. The three password variables satisfy the
  // recipe's references.
  const RunResult ok = RunProgram(NatsServerProgram(), {"-t", "-c", path},
                                  {{"GATEWAY_PASSWORD", "a"},
                                   {"COLLECTOR_PASSWORD", "b"},
                                   {"OPERATOR_PASSWORD", "c"}});
  EXPECT_EQ(ok.exit_status, 0) << ok.out << ok.err;
  // Without the environment, the check must fail and name GATEWAY_PASSWORD in its output.
  const RunResult no_secrets =
      RunProgram(NatsServerProgram(), {"-t", "-c", path});
  EXPECT_NE(no_secrets.exit_status, 0);
  EXPECT_NE((no_secrets.out + no_secrets.err).find("GATEWAY_PASSWORD"),
            std::string::npos)
      << no_secrets.err;
}

TEST(NatsDeployE2eTest, ThreeMachinesOnLoopback) {
  KVX_REQUIRE_NATS_SERVER();
  TestCertificates certs;
  certs.MakeServer("node", "kvx-test-nats", /*also_client=*/true);
  TempDir dir("kvx-nats-deploy");
  std::vector<Machine> machines(3);
  const std::string recipe = WithCertificates(ReadWholeFile(kRecipe), certs);
  std::string urls;
  for (int i = 0; i < 3; ++i) {
    const std::string base = dir.path() + "/m" + std::to_string(i + 1);
    std::filesystem::create_directories(base);
    std::ofstream(base + "/nats.conf")
        << MachineConfig(recipe, i, machines, base + "/store");
    // Each server is started without waiting until it is ready. The stream creation below retries
    // until the cluster answers.
    machines[i].pid =
        StartProgram(NatsServerProgram(), {"-c", base + "/nats.conf"},
                     base + "/log", base + "/log");
    urls += (i ? "," : "") + std::string("tls://127.0.0.1:") +
            std::to_string(machines[i].client);
  }
  const auto with_user = [&](const std::string& user) {
    std::string out = urls;
    std::string::size_type at = 0;
    while ((at = out.find("tls://", at)) != std::string::npos) {
      at += 6;
      out.insert(at, user + ":" +
                         (user == "operator"  ? "OPERATOR"
                          : user == "gateway" ? "GATEWAY"
                                              : "COLLECTOR") +
                         "-pass@");
    }
    return out;
  };
  // The operator makes the stream once the cluster has elected.
  RunResult made;
  // WaitFor's own result is dropped. The assertion below checks the last attempt and shows its
  // error.
  WaitFor([&] {
    made = RunProgram(kStream, {"create", "KAVERO", "-s", with_user("operator"),
                                "--ca", certs.ca()});
    return made.exit_status == 0;
  });
  ASSERT_EQ(made.exit_status, 0) << made.err;
  // The creation tool's report must show three replicas, with its spacing matched exactly.
  EXPECT_NE(made.out.find("Replicas          3\n"), std::string::npos);

  // The credentials come in the URL, so user and password stay empty.
  StreamClient gateway(
      {with_user("gateway"), certs.ca(), "", "", kTimeout, ""});
  ASSERT_TRUE(gateway.connected()) << gateway.error();
  const PublishResult sent = gateway.PublishRetrying("kavero.COM", "<MSG/>",
                                                     {{"Nats-Msg-Id", "gw1-1"},
                                                      {"Kvx-Gateway", "gw1"},
                                                      {"Kvx-File", "a.XML"}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_TRUE(gateway.State("KAVERO").has_value()) << gateway.error();
  // The gateway's account must not be allowed to make a stream. The timeout is zero.
  EXPECT_FALSE(gateway.CreateStream("OTHER", {"other.>"}, 1, milliseconds(0)));

  TempDir drop("kvx-drop");
  TempDir io("kvx-collect-io");
  const pid_t collect = StartProgram(
      kCollect,
      {"-s", with_user("collector"), "--ca", certs.ca(), "--stream", "KAVERO",
       "--durable", "dispatch", "--dir", drop.path()},
      io.path() + "/out", io.path() + "/err");
  EXPECT_TRUE(WaitFor([&] { return !FileNames(drop.path()).empty(); }))
      << ReadWholeFile(io.path() + "/err");
  ::kill(collect, SIGTERM);
  const auto status = WaitForProgram(collect);
  if (!status) ::kill(collect, SIGKILL);
  EXPECT_EQ(status, 0) << ReadWholeFile(io.path() + "/err");
  // The file is named from the Kvx-Gateway and Kvx-File headers of the published message.
  EXPECT_EQ(ReadWholeFile(drop.path() + "/gw1_a.XML"), "<MSG/>");
}

}  // namespace
}  // namespace kvx::e2e
