/*
 * Runs a local nats-server cluster with JetStream for tests. Each server gets its own subdirectory
 * and its own client, cluster and monitoring ports on 127.0.0.1. The constructor picks the ports,
 * makes TLS certificates when asked, and writes each server's configuration. Start launches every
 * server before waiting for any, because a cluster elects its meta leader only once peers run.
 * Readiness and restarts poll each server's /jsz monitoring endpoint, and a slot's pid is -1
 * whenever that server is not running.
 */
#include "e2e/nats_cluster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "e2e/harness.h"
#include "e2e/http_peers.h"
#include "e2e/stream_client.h"
#include "fakes/network_namespace.h"
#include "fakes/read_file.h"

namespace kvx::e2e {
namespace {

// A quoted string of the servers' configuration language.
std::string Q(const std::string& s) { return "\"" + s + "\""; }

// For example, {"a","b"} gives ["a", "b"].
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", " : "") + Q(items[i]);
  }
  return out + "]";
}

std::string UsersBlock(const std::vector<NatsUser>& users) {
  std::ostringstream out;
  out << "authorization {\n  users: [\n";
  for (const auto& u : users) {
    out << "    {user: " << Q(u.user) << ", password: " << Q(u.password);
    // A permissions object is written only when the user has a publish or subscribe list, and it
    // contains just the lists that are non-empty.
    if (!u.publish.empty() || !u.subscribe.empty()) {
      out << ", permissions: {";
      if (!u.publish.empty()) out << " publish: " << List(u.publish);
      if (!u.subscribe.empty()) out << " subscribe: " << List(u.subscribe);
      out << " }";
    }
    out << "}\n";
  }
  out << "  ]\n}\n";
  return out.str();
}

// The "meta_cluster" object of a /jsz answer names a leader.
// The meta group's leader as a server's /jsz names it ("" when none).
std::string MetaLeaderIn(const std::string& jsz) {
  const auto meta = jsz.find("\"meta_cluster\"");
  if (meta == std::string::npos) return "";
  const auto leader = jsz.find("\"leader\"", meta);
  // The leader key must come before the first '}' after meta_cluster, so it belongs to that
  // object. For example, "meta_cluster":{"name":"kvx","leader":"n2"} gives n2.
  if (leader == std::string::npos || leader > jsz.find('}', meta)) return "";
  // "leader": "n1", with or without blanks.
  const auto open = jsz.find('"', jsz.find(':', leader) + 1);
  if (open == std::string::npos) return "";
  const auto end = jsz.find('"', open + 1);
  return end == std::string::npos ? "" : jsz.substr(open + 1, end - open - 1);
}

// Asks only whether meta_cluster has a leader key before its first '}', not what its value is.
bool MetaLeaderKnown(const std::string& jsz) {
  const auto meta = jsz.find("\"meta_cluster\"");
  if (meta == std::string::npos) return false;
  const auto leader = jsz.find("\"leader\"", meta);
  const auto end = jsz.find('}', meta);
  return leader != std::string::npos && leader < end;
}

}  // namespace

// Returns the first executable of three fixed paths. When none exists it returns empty, and
// StartProgram then fails to spawn.
std::string NatsServerProgram() {
  for (const char* path : {"/usr/bin/nats-server", "/usr/sbin/nats-server",
                           "/usr/local/bin/nats-server"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

NatsCluster::NatsCluster(NatsClusterOptions options)
    : options_(std::move(options)) {
  for (int i = 0; i < options_.servers; ++i) {
    NatsServerSlot slot;
    // Servers are named n1, n2 and so on. The three FreeTcpPort calls per server advance a shared
    // counter, so all the ports differ.
    slot.name = "n" + std::to_string(i + 1);
    const std::string base = dir_.path() + "/" + slot.name;
    std::filesystem::create_directories(base);
    slot.client_port = FreeTcpPort();
    slot.cluster_port = FreeTcpPort();
    slot.monitor_port = FreeTcpPort();
    slot.config = base + "/server.conf";
    slot.store = base + "/store";
    slot.log = base + "/server.log";
    slots_.push_back(slot);
  }
  // Certificates are made before the configurations are written, because ConfigText embeds their
  // paths.
  if (options_.tls) MakeCertificates();
  for (int i = 0; i < size(); ++i) {
    std::ofstream(slots_[i].config) << ConfigText(i);
  }
}

NatsCluster::~NatsCluster() {
  for (int i = 0; i < size(); ++i) Kill(i);
}

void NatsCluster::MakeCertificates() {
  certificates_ = std::make_unique<TestCertificates>();
  // One certificate for every server, for 127.0.0.1, good for both ends of
  // a route.
  certificates_->MakeServer("node", "kvx-test-nats", /*also_client=*/true);
}

std::string NatsCluster::ConfigText(int index) const {
  const NatsServerSlot& s = slots_[index];
  std::ostringstream out;
  out << "server_name: " << s.name << "\n"
      << "listen: \"127.0.0.1:" << s.client_port << "\"\n"
      << "http: \"127.0.0.1:" << s.monitor_port << "\"\n"
      << "jetstream {\n  store_dir: " << Q(s.store)
      << "\n  max_memory_store: 268435456\n  max_file_store: 4294967296\n}\n";
  std::string tls;
  if (certificates_) {
    tls = "tls {\n  cert_file: " + Q(certificates_->Path("node.pem")) +
          "\n  key_file: " + Q(certificates_->Path("node.key")) +
          "\n  ca_file: " + Q(certificates_->ca()) + "\n  timeout: 5\n}\n";
    out << tls;
  }
  if (size() > 1) {
    out << "cluster {\n  name: kvx\n  listen: \"127.0.0.1:" << s.cluster_port
        << "\"\n  routes: [\n";
    for (const auto& other : slots_) {
      out << "    \"" << (certificates_ ? "tls" : "nats")
          << "://127.0.0.1:" << other.cluster_port << "\"\n";
    }
    out << "  ]\n" << tls << "}\n";
  }
  if (!options_.users.empty()) out << UsersBlock(options_.users);
  // extra_config is appended last, as raw text.
  out << options_.extra_config;
  return out.str();
}

std::string NatsCluster::Url(int index) const {
  return std::string(certificates_ ? "tls" : "nats") +
         "://127.0.0.1:" + std::to_string(slots_.at(index).client_port);
}

std::string NatsCluster::Urls() const {
  std::string out;
  for (int i = 0; i < size(); ++i) out += (i ? "," : "") + Url(i);
  return out;
}

std::string NatsCluster::CaFile() const {
  return certificates_ ? certificates_->ca() : "";
}

bool NatsCluster::Start(milliseconds timeout) {
  // Stops at the first failure and returns false; servers already started are left for Kill in the
  // destructor.
  for (int i = 0; i < size(); ++i) {
    if (!Launch(i)) return false;
  }
  for (int i = 0; i < size(); ++i) {
    if (!WaitReady(i, timeout)) return false;
  }
  return true;
}

bool NatsCluster::Launch(int index) {
  NatsServerSlot& s = slots_.at(index);
  // Refuses to start outside a private network namespace, just as the service is never started
  // outside one.
  if (!InPrivateNetworkNamespace()) {
    ADD_FAILURE() << "nats-server is only started in a private namespace";
    return false;
  }
  // A slot that already has a pid is left as it is.
  if (s.pid > 0) return true;
  s.pid = StartProgram(NatsServerProgram(), {"-c", s.config}, s.log, s.log);
  return s.pid > 0;
}

// Ready: the monitoring port answers, JetStream is on, and with several
// servers the meta group has a leader as this server sees it.
bool NatsCluster::WaitReady(int index, milliseconds timeout) {
  const NatsServerSlot& s = slots_.at(index);
  std::optional<int> ended;
  const bool ready = WaitFor(
      [&] {
        // A zero timeout makes this a non-blocking check, and a server that has ended stops the
        // wait early.
        ended = WaitForProgram(s.pid, milliseconds(0));
        if (ended) return true;
        const HttpResponse r = HttpRequest(s.monitor_port, "GET", "/jsz");
        if (r.status != 200) return false;
        // A single server counts as ready once /jsz has a "config" key; a cluster waits until a
        // meta leader is known.
        return size() == 1 ? r.body.find("\"config\"") != std::string::npos
                           : MetaLeaderKnown(r.body);
      },
      timeout);
  if (ended) {
    // WaitForProgram has already reaped the pid, so it is cleared here so that Kill does not
    // signal it again.
    slots_.at(index).pid = -1;
    ADD_FAILURE() << s.name << " ended with status " << *ended << "; its log:\n"
                  << Log(index);
    return false;
  }
  if (!ready) {
    ADD_FAILURE() << s.name << " has no JetStream leader in time; its log:\n"
                  << Log(index);
  }
  return ready;
}

void NatsCluster::Kill(int index) {
  NatsServerSlot& s = slots_.at(index);
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGKILL);
  // Waits with the default timeout to reap the killed server.
  WaitForProgram(s.pid);
  s.pid = -1;
}

bool NatsCluster::Stop(int index) {
  NatsServerSlot& s = slots_.at(index);
  if (s.pid <= 0) return true;
  ::kill(s.pid, SIGTERM);
  // On time-out the pid is kept, so Kill or the destructor can still end the server.
  if (!WaitForProgram(s.pid).has_value()) return false;
  s.pid = -1;
  return true;
}

// A server back while the others still elect a meta leader in its place
// was once seen waiting past the time-out for one (ThreadSanitizer run,
// the stopped server the meta leader): with others running it is started
// once they have a leader other than it, as a real restart takes longer.
bool NatsCluster::Restart(int index, milliseconds timeout) {
  // A running peer that does not answer 200, names no leader, or names this server as leader keeps
  // the wait going; with no other servers running it ends at once. The server is launched whatever
  // this wait returns.
  WaitFor(
      [&] {
        for (int i = 0; i < size(); ++i) {
          if (i == index || slots_[i].pid <= 0) continue;
          const HttpResponse r =
              HttpRequest(slots_[i].monitor_port, "GET", "/jsz");
          const std::string leader = MetaLeaderIn(r.body);
          if (r.status != 200 || leader.empty() ||
              leader == slots_[index].name) {
            return false;
          }
        }
        return true;
      },
      timeout);
  return Launch(index) && WaitReady(index, timeout);
}

bool NatsCluster::Running(int index) {
  NatsServerSlot& s = slots_.at(index);
  if (s.pid <= 0) return false;
  // Reaps an ended server and clears its pid.
  if (WaitForProgram(s.pid, milliseconds(0)).has_value()) {
    s.pid = -1;
    return false;
  }
  return true;
}

// Returns -1 when no slot has that name, for example a leader name taken from /jsz.
int NatsCluster::IndexOf(const std::string& name) const {
  for (int i = 0; i < size(); ++i) {
    if (slots_[i].name == name) return i;
  }
  return -1;
}

std::string NatsCluster::Log(int index) const {
  return ReadWholeFile(slots_.at(index).log);
}

}  // namespace kvx::e2e
