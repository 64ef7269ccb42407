// A JetStream cluster for the end-to-end tests of the stream feed: N
// nats-server processes (1 or 3) on 127.0.0.1 with free ports and a fresh
// store directory each, optionally with TLS (client and route connections,
// certificates made by openssl at test time) and user/password accounts or
// an operator's signed accounts.
// Like the service, the servers are only ever started inside the private
// network namespace.
#ifndef KVX_TESTS_E2E_NATS_CLUSTER_H_
#define KVX_TESTS_E2E_NATS_CLUSTER_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/loopback.h"
#include "fakes/temp_dir.h"
#include "fakes/test_certificates.h"

namespace kvx::e2e {

// The installed nats-server program; "" when it is not installed.
std::string NatsServerProgram();

// The start of every test that runs nats-server: inside the private network
// namespace only, and skipped where the server is not installed.
#define KVX_REQUIRE_NATS_SERVER()                                      \
  do {                                                                 \
    KVX_REQUIRE_PRIVATE_NETWORK();                                     \
    if (::kvx::e2e::NatsServerProgram().empty()) {                     \
      GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh " \
                      "installs it)";                                  \
    }                                                                  \
  } while (0)

// One account of the servers' authorization block. `publish` and
// `subscribe` are the subjects the user may use; empty: everything.
struct NatsUser {
  std::string user;
  std::string password;
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;
};

struct NatsClusterOptions {
  int servers = 3;
  // TLS on client connections and (with several servers) on the routes;
  // the certificates are made in the cluster's own directory.
  bool tls = false;
  // Accounts; none: anybody may connect.
  std::vector<NatsUser> users;
  // Configuration text added to every server's, e.g. the trust of an
  // operator (e2e/nats_trust.h) in place of `users`.
  std::string extra_config;
};

// The ports and files of one server.
struct NatsServerSlot {
  std::string name;  // n1, n2, ...
  std::uint16_t client_port = 0;
  std::uint16_t cluster_port = 0;
  std::uint16_t monitor_port = 0;
  std::string config;  // the configuration file
  std::string store;   // the JetStream store directory
  std::string log;     // standard output and error, appended over restarts
  pid_t pid = -1;
};

// The servers go (SIGKILL) with the object, their directories too.
class NatsCluster {
 public:
  explicit NatsCluster(NatsClusterOptions options = {});
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  // Starts every server and waits until JetStream answers (with several
  // servers: until the meta group has a leader). False (and a test failure
  // naming the server's log) when a server ends or the time runs out.
  // REQUIRES: inside the private network namespace.
  bool Start(milliseconds timeout = kTimeout);

  int size() const { return static_cast<int>(slots_.size()); }
  const NatsServerSlot& slot(int index) const { return slots_.at(index); }
  // "nats://127.0.0.1:<port>" (tls:// with TLS) of one server, and of all
  // servers separated by commas.
  std::string Url(int index) const;
  std::string Urls() const;
  // The CA that signed the servers' certificates ("" without TLS), and the
  // certificates themselves, e.g. for a test that makes a wrong CA.
  std::string CaFile() const;
  TestCertificates* certificates() { return certificates_.get(); }

  // SIGKILL (the machine's loss), and SIGTERM with a wait for the end.
  void Kill(int index);
  bool Stop(int index);
  // Starts a stopped or killed server again with the same ports and store,
  // and waits until its own JetStream answers.
  bool Restart(int index, milliseconds timeout = kTimeout);
  bool Running(int index);

  // The index of the server named `name` (n1 -> 0), -1 when none.
  int IndexOf(const std::string& name) const;
  // What one server wrote so far.
  std::string Log(int index) const;

 private:
  std::string ConfigText(int index) const;
  void MakeCertificates();
  bool Launch(int index);
  bool WaitReady(int index, milliseconds timeout);

  NatsClusterOptions options_;
  TempDir dir_{"kvx-nats"};
  std::unique_ptr<TestCertificates> certificates_;
  std::vector<NatsServerSlot> slots_;
};

}  // namespace kvx::e2e

#endif  // KVX_TESTS_E2E_NATS_CLUSTER_H_
