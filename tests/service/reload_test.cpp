// The reload request (SIGHUP): KvxTCPConfig.xml read again with the
// configuration test's reader and checks; what a reload may change applied,
// the rest named; a file that fails the check changes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fakes/fake_clock.h"
#include "fakes/fake_odbc_link.h"
#include "fakes/fake_system_info.h"
#include "fakes/fake_tick_scheduler.h"
#include "fakes/fake_udp_broadcaster.h"
#include "fakes/mem_file_system.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_dir.h"
#include "fakes/test_certificates.h"
#include "service/kavero_tcpip.h"

namespace kvx {
namespace {

constexpr char kReloaded[] =
    "Kavero TCP/IP server heeft KvxTCPConfig.xml opnieuw gelezen";
constexpr char kListener[] = "<Binding>192.0.2.1</Binding><Port>9200</Port>";
constexpr char kRefused[] =
    "Kavero TCP/IP server heeft KvxTCPConfig.xml niet opnieuw geladen; de "
    "lopende instellingen blijven in gebruik: ";

// The module on a fake file system whose program directory is a real, empty
// directory, so that the checks of the directories pass. The listener is
// bound to a documentation address: it never listens, but its guards are
// made as for a real one.
class ReloadTest : public ::testing::Test {
 protected:
  // Registers the real temporary directory in the in-memory file system, so the module's directory
  // checks find it there.
  ReloadTest() { files_.AddDirectory(temp_.path()); }

  // `listener` and `extra` as the elements of the file.
  void WriteConfig(const std::string& extra,
                   const std::string& listener = kListener) {
    // The listener elements go inside a TCPServer block, and extra is placed after that block's
    // closing tag.
    files_.AddFile(
        dir_ + "KvxTCPConfig.xml",
        "<TCPServer>\r\n" + listener + "\r\n</TCPServer>\r\n" + extra);
  }
  void Start(const std::string& extra) {
    WriteConfig(extra);
    // started is passed as a variable and its value is not inspected after the call.
    bool started = true;
    module_.ServiceStart(started);
  }
  void Reload(const std::string& extra,
              const std::string& listener = kListener) {
    WriteConfig(extra, listener);
    module_.ServiceReload();
  }

  // Returns an empty string when nothing has been recorded. LastType, by contrast, needs at least
  // one recorded event, because it calls back().
  std::string LastText() const {
    const auto texts = events_.Texts();
    return texts.empty() ? std::string() : texts.back();
  }
  EventType LastType() const { return events_.Events().back().type; }

  // Construction follows declaration order. dir_ needs temp_, and module_ comes last because it
  // needs every fake, with dir_ as its directory and dir_ + "KvxTCPServer" as its other path.
  TempDir temp_{"kvx-reload"};
  const std::string dir_ = temp_.path() + "/";
  FakeClock clock_;
  MemFileSystem files_;
  RecordingEventSink events_;
  FakeTickScheduler ticks_;
  FakeSystemInfo info_;
  FakeUdpBroadcaster udp_;
  FakeOdbcLink odbc_;
  TKaveroTCPIP module_{Platform{clock_, files_, events_, ticks_, dir_, info_,
                                udp_, dir_ + "KvxTCPServer", odbc_}};
};

TEST_F(ReloadTest, AppliesWhatAReloadMayChangeAndNamesWhatWaitsForARestart) {
  Start(
      "<AllowedClients>10.0.0.0/8</AllowedClients><MaxConnections>100"
      "</MaxConnections><Versie>1</Versie>");
  // The changed names are listed in the module's own order, not the file's. Versie, which only a
  // restart applies, is named and keeps its running value "1".
  Reload(
      "<AllowedClients>10.1.0.0/16</AllowedClients><MaxConnections>50"
      "</MaxConnections><Versie>2</Versie><MinFreeDiskMB>10</MinFreeDiskMB>"
      "<ArchiveRetentionDays>30</ArchiveRetentionDays>");
  EXPECT_EQ(LastText(), std::string(kReloaded) +
                            "; gewijzigd: MinFreeDiskMB, ArchiveRetentionDays, "
                            "AllowedClients, MaxConnections; pas na een "
                            "herstart: Versie");
  EXPECT_EQ(LastType(), EventType::kInformation);
  const Settings& s = module_.settings();
  EXPECT_EQ(s.FAllowedClients, "10.1.0.0/16");
  EXPECT_EQ(s.FMaxConnections, 50);
  EXPECT_EQ(s.FMinFreeDiskMB, 10);
  EXPECT_EQ(s.FArchiveRetentionDays, 30);
  EXPECT_EQ(s.FVersie, "1");

  // Reading the same file again compares it with the running settings. The applied values now
  // match, so only Versie still differs.
  module_.ServiceReload();
  EXPECT_EQ(LastText(),
            std::string(kReloaded) + "; pas na een herstart: Versie")
      << "compared with the running settings, which kept Versie 1";
}

TEST_F(ReloadTest, AnUnchangedFileWithoutTlsChangesNothing) {
  Start("<AllowedClients>10.0.0.0/8</AllowedClients>");
  Reload("<AllowedClients>10.0.0.0/8</AllowedClients>");
  EXPECT_EQ(LastText(), std::string(kReloaded) + "; er verandert niets");
  EXPECT_EQ(LastType(), EventType::kInformation);
}

TEST_F(ReloadTest, AFileThatFailsTheCheckKeepsTheRunningSettings) {
  const struct {
    const char* name;
    std::string listener;
    std::string file;  // the elements after the listener's
    std::string reason;
  } kCases[] = {
      {"allow-list", kListener, "<AllowedClients>10.1.0.0/33</AllowedClients>",
       "AllowedClients: \"10.1.0.0/33\" is not an address or prefix"},
      {"port", "<Port>70000</Port>",
       "<AllowedClients>10.1.0.0/16</AllowedClients>",
       "Port: 70000 is outside 1..65535"},
      {"key", kListener,
       "<TLSCertificate>/nonexistent/c.pem</TLSCertificate><TLSKey>"
       "/nonexistent/k.pem</TLSKey>",
       "TLS"},
  };
  // All three bad files are tried in turn on one module. Because none of them is applied, each is
  // compared with the original allow-list and an empty TLS key.
  Start("<AllowedClients>10.0.0.0/8</AllowedClients>");
  for (const auto& c : kCases) {
    // In the port case the valid new allow-list is not applied either: one failing setting rejects
    // the whole file.
    Reload(c.file, c.listener);
    EXPECT_EQ(LastType(), EventType::kError) << c.name;
    EXPECT_EQ(LastText().rfind(kRefused, 0), 0u) << LastText();
    EXPECT_NE(LastText().find(c.reason), std::string::npos) << LastText();
    EXPECT_EQ(module_.settings().FAllowedClients, "10.0.0.0/8") << c.name;
    EXPECT_EQ(module_.settings().FTLSKey, "") << c.name;
  }
  // Unlike the configuration test, a missing file is refused here rather than checked as the
  // template.
  files_.RemoveFile(dir_ + "KvxTCPConfig.xml");
  module_.ServiceReload();
  EXPECT_EQ(LastText(), kRefused + dir_ + "KvxTCPConfig.xml is missing");
  EXPECT_FALSE(files_.FileExists(dir_ + "KvxTCPConfig.xml"))
      << "a reload writes no template";
}

TEST_F(ReloadTest, ReadsTheTlsFilesAgainAndRefusesOnesThatCannotBeUsed) {
  TestCertificates certs;
  const std::string tls = "<TLSCertificate>" + certs.server_cert() +
                          "</TLSCertificate><TLSKey>" + certs.server_key() +
                          "</TLSKey><TLSClientCA>" + certs.ca() +
                          "</TLSClientCA>";
  Start(tls);
  Reload(tls);
  EXPECT_EQ(LastText(), std::string(kReloaded) +
                            "; TLS certificaat, sleutel en CA opnieuw geladen "
                            "voor nieuwe verbindingen");
  EXPECT_EQ(LastType(), EventType::kInformation);

  // The key file is overwritten on the real disk, outside files_. The next reload reads it from
  // there and refuses it, naming TLSKey.
  std::ofstream(certs.server_key(), std::ios::trunc) << "renewal half done\n";
  module_.ServiceReload();
  EXPECT_EQ(LastType(), EventType::kError);
  EXPECT_EQ(LastText().rfind(kRefused + std::string("TLSKey: "), 0), 0u)
      << LastText();
}

}  // namespace
}  // namespace kvx
