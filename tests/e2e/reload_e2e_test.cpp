// The reload on SIGHUP, run end to end: new settings for new connections,
// open connections kept, a configuration that fails the check refused.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>

#include "e2e/harness.h"
#include "e2e/loopback.h"

namespace kvx::e2e {
namespace {

constexpr int kErrorEntry = 1;
constexpr int kInformationEntry = 4;

// Starts `gateway` listening with `settings`; fills in the Port and Binding
// it got, so that the caller can write the file anew with changes.
std::uint16_t StartWith(ServiceProcess& gateway,
                        std::map<std::string, std::string>& settings) {
  const std::uint16_t port = gateway.StartListening(settings);
  settings["Binding"] = "127.0.0.1";
  settings["Port"] = std::to_string(port);
  return port;
}

// Writes `settings` as the configuration, sends SIGHUP and returns the
// first entry of type `type` that mentions the reload's file.
std::optional<JsonEvent> Reload(
    ServiceProcess& gateway, const std::map<std::string, std::string>& settings,
    int type) {
  gateway.WriteFile("KvxTCPConfig.xml", ConfigWith(gateway.dir(), settings));
  gateway.Signal(SIGHUP);
  return gateway.WaitForEventMatching([&](const JsonEvent& e) {
    return e.type == type &&
           e.text.find("KvxTCPConfig.xml") != std::string::npos;
  });
}

TEST(ReloadE2eTest, ANarrowedAllowListRefusesNewConnectionsAndKeepsOpenOnes) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  ServiceProcess gateway;
  std::map<std::string, std::string> settings = {
      {"AllowedClients", "127.0.0.1, 127.0.0.2"}};
  const std::uint16_t port = StartWith(gateway, settings);
  ASSERT_NE(port, 0);
  TcpClient open(port, "127.0.0.2");
  ASSERT_TRUE(Answered(open));

  settings["AllowedClients"] = "127.0.0.1";
  settings["TrafficLogDaily"] = "True";  // waits for a restart
  const auto entry = Reload(gateway, settings, kInformationEntry);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text,
            "Kavero TCP/IP server heeft KvxTCPConfig.xml opnieuw gelezen; "
            "gewijzigd: AllowedClients; pas na een herstart: TrafficLogDaily");

  EXPECT_TRUE(Answered(open)) << "the open connection is still served";
  TcpClient refused(port, "127.0.0.2");
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(ClosedUnanswered(refused));
  TcpClient allowed(port, "127.0.0.1");
  EXPECT_TRUE(Answered(allowed));
  EXPECT_TRUE(gateway.Stop());
}

TEST(ReloadE2eTest, AFileThatFailsTheCheckKeepsTheRunningSettings) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  ServiceProcess gateway;
  std::map<std::string, std::string> settings = {
      {"AllowedClients", "127.0.0.2"}};
  const std::uint16_t port = StartWith(gateway, settings);
  ASSERT_NE(port, 0);

  settings["AllowedClients"] = "127.0.0.3, 10.0.0.0/33";
  const auto entry = Reload(gateway, settings, kErrorEntry);
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->text.find("niet opnieuw geladen"), std::string::npos)
      << entry->text;
  EXPECT_NE(entry->text.find("AllowedClients"), std::string::npos)
      << entry->text;

  TcpClient still_allowed(port, "127.0.0.2");
  EXPECT_TRUE(Answered(still_allowed));
  TcpClient still_refused(port, "127.0.0.3");
  ASSERT_TRUE(still_refused.connected());
  EXPECT_TRUE(ClosedUnanswered(still_refused));
  // One entry for the refused reload, nothing that says it was applied.
  int reload_entries = 0;
  for (const JsonEvent& e : gateway.EventsSinceStart()) {
    if (e.text.find("KvxTCPConfig.xml") != std::string::npos) {
      ++reload_entries;
    }
  }
  EXPECT_EQ(reload_entries, 1);
  EXPECT_TRUE(gateway.Stop());
}

}  // namespace
}  // namespace kvx::e2e
