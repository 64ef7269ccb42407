// What the module asks of the systemd unit, read from the configuration at
// install time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_odbc_link.h"
#include "fakes/fake_system_info.h"
#include "fakes/fake_tick_scheduler.h"
#include "fakes/fake_udp_broadcaster.h"
#include "fakes/mem_file_system.h"
#include "fakes/recording_event_sink.h"
#include "platform/error.h"
#include "service/kavero_tcpip.h"

namespace kvx {
namespace {

// Builds the module on fakes with "/prog/" as its program directory, so each test needs only to
// write /prog/KvxTCPConfig.xml and read ServiceUnitOptions back.
class UnitOptionsTest : public ::testing::Test {
 protected:
  // /prog is made up front; the tests put their configuration file into it.
  UnitOptionsTest() { files_.AddDirectory("/prog"); }

  FakeClock clock_;
  MemFileSystem files_;
  RecordingEventSink events_;
  FakeTickScheduler ticks_;
  FakeSystemInfo info_;
  FakeUdpBroadcaster udp_;
  FakeOdbcLink odbc_;
  TKaveroTCPIP module_{Platform{clock_, files_, events_, ticks_, "/prog/",
                                info_, udp_, "/prog/KvxTCPServer", odbc_}};
  // The read-write paths every case starts with, in this order; a case can only append one path
  // after them.
  const std::vector<std::string> own_ = {
      "/prog/KvxTCPIP", "/prog/KvxTCPConfig.xml", "/prog/KvxTCPData"};
};

// No configuration file exists here, so the options hold just the module's own paths, with no
// low-port binding and an empty program path and user.
TEST_F(UnitOptionsTest, WithoutAConfigurationTheTemplatesValuesCount) {
  const UnitOptions options = module_.ServiceUnitOptions();
  EXPECT_EQ(options.read_write_paths, own_);
  EXPECT_FALSE(options.bind_low_port);
  EXPECT_TRUE(options.program_path.empty());
  EXPECT_TRUE(options.user.empty());
}

TEST_F(UnitOptionsTest, ArchiveElsewhereIsWritableAndLowPortsKeepBinding) {
  struct Case {
    std::string port, output;
    std::string extra_path;  // empty: none
    bool low;
  };
  // An output directory under /prog/KvxTCPIP adds no path. "/prog/KvxTCPIPother" shares that
  // prefix as text but is not inside it, so it is added like "/srv/archive". Relative and empty
  // directories add nothing. The low-port flag is set for ports 1..1023, so 1023 sets it and 1024
  // does not; "$50" reads as 80. 65616 is 65536 + 80 and is out of range, so it sets nothing.
  const Case cases[] = {
      {"9200", "/prog/KvxTCPIP/XML", "", false},
      {"9200", "/prog/KvxTCPIP", "", false},
      {"9200", "/srv/archive", "/srv/archive", false},
      {"9200", "/prog/KvxTCPIPother", "/prog/KvxTCPIPother", false},
      {"9200", "relative/xml", "", false},
      {"9200", "", "", false},
      {"80", "/prog/KvxTCPIP/XML", "", true},
      {"1023", "/prog/KvxTCPIP/XML", "", true},
      {"1024", "/prog/KvxTCPIP/XML", "", false},
      {"$50", "/prog/KvxTCPIP/XML", "", true},  // 80 in hexadecimal
      // Outside 1..65535 nothing listens, so nothing keeps the capability
      // (the listener once bound the low 16 bits: 80 here).
      {"65616", "/prog/KvxTCPIP/XML", "", false},
      {"65536", "/prog/KvxTCPIP/XML", "", false},
      {"-80", "/prog/KvxTCPIP/XML", "", false},  // no listener
      {"0", "/prog/KvxTCPIP/XML", "", false},
  };
  for (const Case& c : cases) {
    // The file is rewritten on each pass, so each case is read from its own configuration only.
    files_.AddFile("/prog/KvxTCPConfig.xml",
                   "<TCPServer>\r\n<Port>" + c.port +
                       "</Port>\r\n</TCPServer>\r\n<OutputDirectory>" +
                       c.output + "</OutputDirectory>\r\n");
    const UnitOptions options = module_.ServiceUnitOptions();
    // For "/srv/archive" this gives own_ followed by "/srv/archive"; for a directory inside the
    // module's own tree it stays own_.
    std::vector<std::string> want = own_;
    if (!c.extra_path.empty()) want.push_back(c.extra_path);
    EXPECT_EQ(options.read_write_paths, want) << c.port << " " << c.output;
    EXPECT_EQ(options.bind_low_port, c.low) << c.port;
  }
  // The HTTP listener binds its port by the same rule.
  for (const auto& [metrics_port, low] :
       {std::pair{"443", true}, {"9100", false}, {"65979", false}}) {
    // Port 9200 is not low, so the flag here depends on the metrics port alone: 443 sets it, while
    // 9100 and 65979 do not.
    files_.AddFile("/prog/KvxTCPConfig.xml",
                   std::string("<Port>9200</Port>") + "<MetricsPort>" +
                       metrics_port + "</MetricsPort>");
    EXPECT_EQ(module_.ServiceUnitOptions().bind_low_port, low) << metrics_port;
  }
}

}  // namespace
}  // namespace kvx
