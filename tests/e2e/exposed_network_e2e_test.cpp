// The listener on an exposed network: the allow-list, the connection limits,
// the receive timeout, the PROXY header of a balancer and TLS, each against
// the running program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/operator_texts.h"
#include "e2e/traffic_records.h"
#include "fakes/test_certificates.h"

namespace kvx::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kSend = KVX_SEND_BINARY;

// A TLS client over loopback, blocking with a receive deadline. Verifies the
// gateway by `ca`; presents `cert`/`key` when given; sends `clear_text`
// (a balancer's PROXY header) before the handshake.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, const std::string& ca,
            const std::string& cert = "", const std::string& key = "",
            const std::string& clear_text = "") {
    // A gateway that refuses the client's certificate closes the
    // connection right after its alert; a write after that must fail, not
    // end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!cert.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    if (!clear_text.empty() &&
        send(fd_, clear_text.data(), clear_text.size(), 0) !=
            static_cast<ssize_t>(clear_text.size())) {
      return;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    handshaken_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool handshaken() const { return handshaken_; }

  // Sends `frame` and reads `n` reply bytes (fewer when the gateway closes
  // or nothing comes within five seconds).
  std::string Exchange(const std::string& frame, std::size_t n) {
    if (!handshaken_) return {};
    if (SSL_write(ssl_, frame.data(), static_cast<int>(frame.size())) <= 0) {
      return {};
    }
    std::string reply;
    char buf[4096];
    while (reply.size() < n) {
      const int got = SSL_read(ssl_, buf, sizeof buf);
      if (got <= 0) break;
      reply.append(buf, static_cast<std::size_t>(got));
    }
    return reply;
  }

  // The common name of the gateway's certificate.
  std::string ServerCommonName() const {
    if (!ssl_) return {};
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name,
                              sizeof name);
    X509_free(cert);
    return name;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshaken_ = false;
};

std::map<std::string, std::string> TlsSettings(const TestCertificates& certs) {
  return {{"TLSCertificate", certs.server_cert()},
          {"TLSKey", certs.server_key()}};
}

bool WaitForEntryContaining(ServiceProcess& gateway, const std::string& part,
                            int type) {
  return gateway
      .WaitForEventMatching([&](const JsonEvent& e) {
        return e.type == type && e.text.find(part) != std::string::npos;
      })
      .has_value();
}

constexpr int kErrorEntry = 1;
constexpr int kWarningEntry = 2;

// True when something listens on `port` on any address (/proc/net/tcp, state
// 0A), in this namespace.
bool Listening(std::uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos &&
          std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        return true;
      }
    }
  }
  return false;
}

// The number of archive files the gateway wrote.
std::size_t ArchiveFiles(const ServiceProcess& gateway) {
  return FileNames(gateway.dir() + "KvxTCPIP/XML").size();
}

// Starts `gateway` with `settings` on a free port and waits for an entry
// containing `part` instead of a running listener; returns the port.
std::uint16_t StartRefusingToListen(ServiceProcess& gateway,
                                    std::map<std::string, std::string> settings,
                                    const std::string& part) {
  const std::uint16_t port = FreeTcpPort();
  settings["Binding"] = "127.0.0.1";
  settings["Port"] = std::to_string(port);
  gateway.WriteFile("KvxTCPConfig.xml", ConfigWith(gateway.dir(), settings));
  gateway.Start();
  EXPECT_TRUE(WaitForEntryContaining(gateway, part, kErrorEntry)) << part;
  return port;
}

TEST(AllowListE2eTest, AdmitsOnlyListedAddressesAndPrefixes) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  ServiceProcess gateway;
  const std::uint16_t port =
      gateway.StartListening({{"AllowedClients", "127.0.0.2, 127.0.0.8/30"}});
  ASSERT_NE(port, 0);
  const struct {
    const char* from;
    bool allowed;
  } cases[] = {
      {"127.0.0.2", true},    // listed address
      {"127.0.0.3", false},   // its neighbour
      {"127.0.0.8", true},    // first of the prefix
      {"127.0.0.11", true},   // last of the prefix
      {"127.0.0.7", false},   // just before it
      {"127.0.0.12", false},  // just after it
  };
  for (const auto& c : cases) {
    TcpClient client(port, c.from);
    ASSERT_TRUE(client.connected()) << c.from;
    if (c.allowed) {
      EXPECT_TRUE(Answered(client)) << c.from;
    } else {
      EXPECT_TRUE(ClosedUnanswered(client)) << c.from;
      EXPECT_TRUE(WaitForEntryContaining(
          gateway, std::string(c.from) + " geweigerd; het adres staat niet",
          kWarningEntry))
          << c.from;
    }
  }
  // A refused connection leaves no trace in the traffic log.
  for (const auto& r : ReadTrafficLog(gateway.dir() + "KvxTCPIP/Logs")) {
    EXPECT_TRUE(r.id.rfind("127.0.0.2:", 0) == 0 ||
                r.id.rfind("127.0.0.8:", 0) == 0 ||
                r.id.rfind("127.0.0.11:", 0) == 0)
        << r.id;
  }
  EXPECT_TRUE(gateway.Stop());
}

TEST(AllowListE2eTest, AnInvalidItemKeepsTheListenerStopped) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  ServiceProcess gateway;
  const std::uint16_t port = StartRefusingToListen(
      gateway, {{"AllowedClients", "127.0.0.2, 10.0.0.0/33"}},
      "ongeldig adres in AllowedClients: \"10.0.0.0/33\"");
  EXPECT_FALSE(Listening(port));
  EXPECT_TRUE(gateway.Stop());
}

TEST(ConnectionLimitsE2eTest, RefusesBeyondTheLimitsWhileTheFirstKeepWorking) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  ServiceProcess gateway;
  const std::uint16_t port = gateway.StartListening(
      {{"MaxConnections", "4"}, {"MaxConnectionsPerClient", "2"}});
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<TcpClient>> admitted;
  // Each one answered before the next connects, so that it is surely
  // counted.
  const auto admit = [&](const char* from) {
    admitted.push_back(std::make_unique<TcpClient>(port, from));
    return Answered(*admitted.back());
  };
  ASSERT_TRUE(admit("127.0.0.2"));
  ASSERT_TRUE(admit("127.0.0.2"));
  ASSERT_TRUE(admit("127.0.0.3"));
  TcpClient third_of_client(port, "127.0.0.2");
  EXPECT_TRUE(ClosedUnanswered(third_of_client));
  EXPECT_TRUE(WaitForEntryContaining(
      gateway, "127.0.0.2 geweigerd; maximum van 2 verbindingen per client",
      kWarningEntry));
  ASSERT_TRUE(admit("127.0.0.4"));
  TcpClient fifth(port, "127.0.0.5");
  EXPECT_TRUE(ClosedUnanswered(fifth));
  EXPECT_TRUE(WaitForEntryContaining(
      gateway, "127.0.0.5 geweigerd; maximum van 4 verbindingen bereikt",
      kWarningEntry));
  for (auto& c : admitted) EXPECT_TRUE(Answered(*c));

  // A place given back is taken again.
  admitted.front()->Close();
  EXPECT_TRUE(WaitFor([&] {
    TcpClient again(port, "127.0.0.5");
    return Answered(again);
  }));
  EXPECT_TRUE(gateway.Stop());
}

TEST(ReceiveTimeoutE2eTest, ClosesOnlyTheConnectionHoldingHalfAFrame) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  ServiceProcess gateway;
  const std::uint16_t port = gateway.StartListening({{"ReceiveTimeout", "2"}});
  ASSERT_NE(port, 0);
  TcpClient idle(port);
  TcpClient busy(port);
  TcpClient half(port);
  ASSERT_TRUE(Answered(busy));
  const std::string first_half = kComFrame.substr(0, 20);
  ASSERT_TRUE(half.Send(first_half));
  const auto sent = std::chrono::steady_clock::now();
  // The busy client sends each frame in two pieces, a second apart, for
  // longer than the timeout: every frame taken starts the clock again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(busy.Send(kComFrame.substr(0, 30)));
    std::this_thread::sleep_for(milliseconds(1000));
    ASSERT_TRUE(busy.Send(kComFrame.substr(30)));
    ASSERT_EQ(busy.ReadExactly(kInfFrame.size()), kInfFrame);
  }
  std::string received;
  EXPECT_TRUE(half.WaitForClose(kTimeout, &received));
  EXPECT_TRUE(received.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(1900));
  EXPECT_TRUE(
      WaitForEntryContaining(gateway,
                             "Verbinding van 127.0.0.1 verbroken; onvolledig "
                             "pakket van 20 bytes langer dan 2",
                             kWarningEntry));
  EXPECT_TRUE(Answered(idle));
  EXPECT_TRUE(Answered(busy));
  EXPECT_TRUE(gateway.Stop());
}

// A version 1 header naming `client` as the source.
std::string ProxyLine(const std::string& client, std::uint16_t client_port,
                      std::uint16_t port) {
  return "PROXY TCP4 " + client + " 127.0.0.1 " + std::to_string(client_port) +
         " " + std::to_string(port) + "\r\n";
}

TEST(ProxyHeaderE2eTest, TheHeadersClientIsTheConnectionsClient) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  ServiceProcess gateway;
  const std::uint16_t port = gateway.StartListening(
      {{"ProxyProtocol", "True"}, {"AllowedClients", "10.1.2.3"}});
  ASSERT_NE(port, 0);
  {
    // The header and the frame in one send: the frame is still served.
    TcpClient client(port);
    ASSERT_TRUE(client.Send(ProxyLine("10.1.2.3", 40001, port) + kComFrame));
    EXPECT_EQ(client.ReadExactly(kInfFrame.size()), kInfFrame);
  }
  {
    // The allow-list applies to the address in the header.
    TcpClient client(port);
    ASSERT_TRUE(client.Send(ProxyLine("10.9.9.9", 40002, port)));
    EXPECT_TRUE(ClosedUnanswered(client));
    EXPECT_TRUE(WaitForEntryContaining(
        gateway, "10.9.9.9 geweigerd; het adres staat niet", kWarningEntry));
  }
  // The traffic log names the client of the header, and never holds the
  // header's bytes.
  std::vector<TrafficRecord> records;
  ASSERT_TRUE(WaitFor([&] {
    records = ReadTrafficLog(gateway.dir() + "KvxTCPIP/Logs");
    for (const auto& r : records) {
      if (r.kind == "Recv") return true;
    }
    return false;
  }));
  for (const auto& r : records) {
    EXPECT_EQ(r.id, "10.1.2.3:40001");
    EXPECT_EQ(r.data.find("PROXY"), std::string::npos) << r.data;
  }
  EXPECT_TRUE(gateway.Stop());
}

TEST(ProxyHeaderE2eTest, AMissingBadOrLateHeaderClosesTheConnection) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  ServiceProcess gateway;
  const std::uint16_t port =
      gateway.StartListening({{"ProxyProtocol", "True"}});
  ASSERT_NE(port, 0);
  // From separate addresses: the warnings are limited per address.
  const struct {
    const char* name;
    const char* from;
    std::string bytes;
    std::string entry;
  } cases[] = {
      {"missing", "127.0.0.2", kComFrame, " ongeldig ("},
      {"bad", "127.0.0.3", "PROXY TCP4 not-an-address\r\n" + kComFrame,
       " ongeldig ("},
      {"late", "127.0.0.4", "PROXY TCP4 10.1.2",
       " niet binnen 5 seconden ontvangen; verbinding verbroken"},
  };
  for (const auto& c : cases) {
    TcpClient client(port, c.from);
    // Taken now: a reset connection may no longer know its own address.
    const std::string id = client.PeerId();
    ASSERT_TRUE(client.Send(c.bytes)) << c.name;
    std::string received;
    EXPECT_TRUE(client.WaitForClose(kTimeout, &received)) << c.name;
    EXPECT_TRUE(received.empty()) << c.name;
    EXPECT_TRUE(WaitForEntryContaining(gateway, "PROXY kop van " + id + c.entry,
                                       kWarningEntry))
        << c.name;
  }
  EXPECT_EQ(ArchiveFiles(gateway), 0u);
  EXPECT_TRUE(ReadTrafficLog(gateway.dir() + "KvxTCPIP/Logs").empty());
  EXPECT_TRUE(gateway.Stop());
}

// Only a listed balancer's header is believed: a client that reaches the
// gateway directly and names an allowed address in a header of its own is
// closed at accept.
TEST(ProxyHeaderE2eTest, AHeaderFromAPeerNotTrustedIsRefused) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  ServiceProcess gateway;
  const std::uint16_t port =
      gateway.StartListening({{"ProxyProtocol", "True"},
                              {"ProxyTrustedSources", "127.0.0.2"},
                              {"AllowedClients", "10.1.2.3"}});
  ASSERT_NE(port, 0);
  {
    TcpClient spoofer(port, "127.0.0.3");
    ASSERT_TRUE(spoofer.Send(ProxyLine("10.1.2.3", 40001, port)));
    EXPECT_TRUE(ClosedUnanswered(spoofer));
  }
  EXPECT_TRUE(WaitForEntryContaining(
      gateway,
      "Verbinding van 127.0.0.3 geweigerd; het adres staat niet in "
      "ProxyTrustedSources",
      kWarningEntry));
  TcpClient balancer(port, "127.0.0.2");
  ASSERT_TRUE(balancer.Send(ProxyLine("10.1.2.3", 40002, port) + kComFrame));
  EXPECT_EQ(balancer.ReadExactly(kInfFrame.size()), kInfFrame);
  EXPECT_TRUE(gateway.Stop());
}

// Connections that have not sent their header yet hold a place under
// MaxConnections and under MaxConnectionsPerClient of the address they
// come from.
TEST(ProxyHeaderE2eTest,
     ConnectionsWaitingForTheirHeaderCountAgainstTheLimits) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  ServiceProcess gateway;
  const std::uint16_t port =
      gateway.StartListening({{"ProxyProtocol", "True"},
                              {"MaxConnections", "3"},
                              {"MaxConnectionsPerClient", "2"}});
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<TcpClient>> silent;
  for (const char* from : {"127.0.0.2", "127.0.0.2"}) {
    silent.push_back(std::make_unique<TcpClient>(port, from));
  }
  TcpClient third_of_address(port, "127.0.0.2");
  EXPECT_TRUE(third_of_address.WaitForClose());
  EXPECT_TRUE(WaitForEntryContaining(
      gateway, "127.0.0.2 geweigerd; maximum van 2 verbindingen per client",
      kWarningEntry));
  silent.push_back(std::make_unique<TcpClient>(port, "127.0.0.3"));
  TcpClient fourth(port, "127.0.0.4");
  EXPECT_TRUE(fourth.WaitForClose());
  EXPECT_TRUE(WaitForEntryContaining(
      gateway, "127.0.0.4 geweigerd; maximum van 3 verbindingen bereikt",
      kWarningEntry));
  EXPECT_TRUE(gateway.Stop());
}

TEST(TlsE2eTest, FramesOverTlsAreAnsweredAndClearTextIsRefused) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  TestCertificates certs;
  ServiceProcess gateway;
  const std::uint16_t port = gateway.StartListening(TlsSettings(certs));
  ASSERT_NE(port, 0);
  {
    TlsClient client(port, certs.ca());
    ASSERT_TRUE(client.handshaken());
    EXPECT_EQ(client.Exchange(kComFrame, kInfFrame.size()), kInfFrame);
  }
  // A second, independent client.
  gateway.WriteFile("com.xml", kComMessage);
  const RunResult sent =
      RunProgram(kSend, {"-p", std::to_string(port), "--tls", "--ca",
                         certs.ca(), "--hex", gateway.dir() + "com.xml"});
  EXPECT_EQ(sent.exit_status, 0) << sent.err;
  std::string hex;
  for (unsigned char ch : kInfFrame) {
    char two[4];
    std::snprintf(two, sizeof two, "%02x ", ch);
    hex += two;
  }
  hex.back() = '\n';
  std::string out = sent.out;
  for (char& ch : out) ch = static_cast<char>(std::tolower(ch));
  EXPECT_EQ(out, hex);
  // A third: the openssl command-line client. Its input stays open a second
  // after the frame, so that it reads the reply before it closes.
  if (std::system("command -v openssl >/dev/null 2>&1") == 0) {
    gateway.WriteFile("frame.bin", kComFrame);
    const RunResult openssl = RunProgram(
        "/bin/sh", {"-c", "(cat '" + gateway.dir() +
                              "frame.bin'; sleep 1) | "
                              "openssl s_client -quiet -no_ign_eof "
                              "-verify_return_error -CAfile '" +
                              certs.ca() + "' -connect 127.0.0.1:" +
                              std::to_string(port) + " 2>/dev/null"});
    EXPECT_EQ(openssl.out, kInfFrame) << openssl.err;
  }

  TcpClient clear(port);
  const std::string clear_id = clear.PeerId();
  EXPECT_TRUE(ClosedUnanswered(clear));
  EXPECT_TRUE(WaitForEntryContaining(
      gateway, "TLS handshake met 127.0.0.1 mislukt", kWarningEntry));
  // The traffic log holds the clear text of the frames.
  bool frame_logged = false;
  for (const auto& r : ReadTrafficLog(gateway.dir() + "KvxTCPIP/Logs")) {
    if (r.kind == "Recv" && r.data == kComFrame) frame_logged = true;
    EXPECT_NE(r.id, clear_id);
  }
  EXPECT_TRUE(frame_logged);
  EXPECT_TRUE(gateway.Stop());
}

TEST(TlsE2eTest, ABalancersHeaderComesBeforeTheHandshake) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  TestCertificates certs;
  ServiceProcess gateway;
  auto settings = TlsSettings(certs);
  settings["ProxyProtocol"] = "True";
  const std::uint16_t port = gateway.StartListening(settings);
  ASSERT_NE(port, 0);
  {
    TlsClient client(
        port, certs.ca(), "", "",
        "PROXY TCP4 10.1.2.3 127.0.0.1 40001 " + std::to_string(port) + "\r\n");
    ASSERT_TRUE(client.handshaken());
    EXPECT_EQ(client.Exchange(kComFrame, kInfFrame.size()), kInfFrame);
  }
  std::vector<TrafficRecord> records;
  ASSERT_TRUE(WaitFor([&] {
    records = ReadTrafficLog(gateway.dir() + "KvxTCPIP/Logs");
    return !records.empty();
  }));
  for (const auto& r : records) EXPECT_EQ(r.id, "10.1.2.3:40001");
  EXPECT_TRUE(gateway.Stop());
}

TEST(TlsE2eTest, WithAClientCaOnlyItsClientsAreServed) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  TestCertificates certs;
  ServiceProcess gateway;
  auto settings = TlsSettings(certs);
  settings["TLSClientCA"] = certs.ca();
  const std::uint16_t port = gateway.StartListening(settings);
  ASSERT_NE(port, 0);
  const struct {
    const char* name;
    std::string cert;
    std::string key;
    bool served;
  } cases[] = {
      {"client of the CA", certs.client_cert(), certs.client_key(), true},
      {"no certificate", "", "", false},
      {"client of another CA", certs.other_client_cert(),
       certs.other_client_key(), false},
  };
  for (const auto& c : cases) {
    TlsClient client(port, certs.ca(), c.cert, c.key);
    // With TLS 1.3 the client may finish its side before the gateway has
    // looked at its certificate: the refusal shows in the reply.
    const std::string reply = client.Exchange(kComFrame, kInfFrame.size());
    EXPECT_EQ(reply == kInfFrame, c.served) << c.name;
  }
  EXPECT_TRUE(WaitForEntryContaining(
      gateway, "TLS handshake met 127.0.0.1 mislukt", kWarningEntry));
  EXPECT_TRUE(gateway.Stop());
}

TEST(TlsE2eTest, AnUnusableKeyLeavesNoListenerUntilTheKeyIsMended) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  TestCertificates certs;
  ServiceProcess gateway;
  const std::string key = gateway.dir() + "gateway.key";
  gateway.WriteFile("gateway.key", "-----BEGIN PRIVATE KEY-----\nnonsense\n");
  const std::uint16_t port = StartRefusingToListen(
      gateway,
      {{"TLSCertificate", certs.server_cert()},
       {"TLSKey", key},
       {"HTTPTimer", "300"}},
      "kan niet luisteren: TLS certificaat, sleutel of CA niet bruikbaar");
  // Not in clear text either.
  EXPECT_FALSE(Listening(port));
  for (const auto& e : gateway.EventsSinceStart()) {
    EXPECT_NE(e.text, ListenerStartedText("127.0.0.1", port));
  }
  // The watchdog's next start reads the mended key.
  fs::copy_file(certs.server_key(), key, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(WaitFor([&] { return Listening(port); }));
  TlsClient client(port, certs.ca());
  EXPECT_EQ(client.Exchange(kComFrame, kInfFrame.size()), kInfFrame);
  EXPECT_TRUE(gateway.Stop());
}

TEST(TlsE2eTest, AReloadServesNewConnectionsWithTheNewCertificate) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  TestCertificates certs;
  const std::string old_name =
      TestCertificates::CommonName(certs.server_cert());
  ServiceProcess gateway;
  // The gateway reads copies, so that they can be replaced.
  const std::string cert = gateway.dir() + "gateway.pem";
  const std::string key = gateway.dir() + "gateway.key";
  fs::copy_file(certs.server_cert(), cert);
  fs::copy_file(certs.server_key(), key);
  const std::uint16_t port =
      gateway.StartListening({{"TLSCertificate", cert}, {"TLSKey", key}});
  ASSERT_NE(port, 0);
  TlsClient open(port, certs.ca());
  ASSERT_EQ(open.Exchange(kComFrame, kInfFrame.size()), kInfFrame);
  EXPECT_EQ(open.ServerCommonName(), old_name);

  certs.MakeServer("renewed", "renewed.gateway");
  fs::copy_file(certs.Path("renewed.pem"), cert,
                fs::copy_options::overwrite_existing);
  fs::copy_file(certs.Path("renewed.key"), key,
                fs::copy_options::overwrite_existing);
  gateway.Signal(SIGHUP);
  ASSERT_TRUE(gateway.WaitForEventMatching([](const JsonEvent& e) {
    return e.text.find("opnieuw geladen") != std::string::npos;
  }));

  TlsClient renewed(port, certs.ca());
  EXPECT_EQ(renewed.Exchange(kComFrame, kInfFrame.size()), kInfFrame);
  EXPECT_EQ(renewed.ServerCommonName(), "renewed.gateway");
  EXPECT_EQ(open.Exchange(kComFrame, kInfFrame.size()), kInfFrame);
  EXPECT_TRUE(gateway.Stop());
}

}  // namespace
}  // namespace kvx::e2e
