// The configuration test: good and broken configurations, the setting each
// finding names, the verdict, and the report.
#include "service/config_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fakes/config_template.h"
#include "fakes/temp_dir.h"
#include "fakes/test_certificates.h"
#include "platform/file_system.h"
#include "service/config_report.h"

namespace kvx {
namespace {

// The template with some elements' texts replaced; an element it lacks is
// added before the root's end, a null text removes the element.
std::string Edited(const std::string& dir,
                   const std::map<std::string, const char*>& edits) {
  // Starts from the template text for dir and applies the edits one by one, in the map's sorted
  // key order. Only the first occurrence of an element's open and close tags is touched.
  std::string text = TemplateText(dir);
  for (const auto& [name, value] : edits) {
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    const std::size_t at = text.find(open);
    const std::size_t end = text.find(close);
    // When both tags are found, the whole element is cut out and then, unless the value is null,
    // rewritten at the same offset, so it keeps its place. For "<Port>9200</Port>" at offset 0,
    // the close tag starts at 10, so 10 + 7 = 17 characters are erased.
    if (at != std::string::npos && end != std::string::npos) {
      text.erase(at, end + close.size() - at);
      if (value != nullptr) text.insert(at, open + value + close);
    } else if (value != nullptr) {
      // An element the template lacks goes in just before the root's closing tag, followed by
      // CRLF. The template must contain "</KaveroMMserver>", because insert at npos throws
      // std::out_of_range.
      text.insert(text.find("</KaveroMMserver>"),
                  open + value + close + "\r\n");
    }
  }
  return text;
}

class ConfigCheckTest : public ::testing::Test {
 protected:
  // Each call overwrites the one configuration file in the temporary directory and checks it on
  // the real POSIX file system. Rows run one after another therefore share only that file.
  ConfigCheck CheckWith(const std::string& config) {
    files_.WriteFile(dir_ + "KvxTCPConfig.xml", config);
    return CheckConfiguration(files_, dir_);
  }
  // True when any finding has both the given severity and exactly this setting name. The order and
  // the number of findings do not matter.
  static bool Names(const ConfigCheck& check, Finding::Severity severity,
                    const std::string& setting) {
    for (const Finding& f : check.findings) {
      if (f.severity == severity && f.setting == setting) return true;
    }
    return false;
  }

  // temp_ is declared before dir_ because dir_ is initialized from temp_.path(). Reversing them
  // would call path() on an object not yet constructed.
  TempDir temp_;
  const std::string dir_ = temp_.path() + "/";
  PosixFileSystem files_;
};

TEST_F(ConfigCheckTest, NamesTheSettingAStartWouldRefuseOrChange) {
  TestCertificates certs;
  const std::string cert = certs.server_cert();
  const std::string key = certs.server_key();
  const std::string other_key = certs.client_key();
  // Each row is an edit set, whether a start would still serve, and the setting that one finding
  // of that severity must name. Severity is ignored when setting is empty. Port shows the range
  // rule: 70000 and 65616 exceed 65535, 0 is below 1, and a removed Port leaves none, so all four
  // refuse. Non-digit text or a trailing space only warns. An element spelled in a way the reader
  // does not expect, such as "port", draws a warning naming it as written.
  const struct {
    std::map<std::string, const char*> edits;
    bool serves;
    Finding::Severity severity;
    const char* setting;  // named by a finding of that severity; "": none
  } kCases[] = {
      {{}, true, Finding::kError, ""},
      {{{"SQLDatabase", "kavero"}}, true, Finding::kWarning, ""},
      {{{"SQLServer", ""}}, true, Finding::kWarning, "SQLServer"},
      {{{"Port", "92OO"}}, true, Finding::kWarning, "Port"},
      {{{"Port", "9200 "}}, true, Finding::kWarning, "Port"},
      {{{"Port", "70000"}}, false, Finding::kError, "Port"},
      {{{"Port", "65616"}}, false, Finding::kError, "Port"},
      {{{"Port", "0"}}, false, Finding::kError, "Port"},
      {{{"Port", nullptr}}, false, Finding::kError, "Port"},
      {{{"Binding", "localhost"}}, false, Finding::kError, "Binding"},
      {{{"Binding", ""}}, true, Finding::kError, ""},
      {{{"AllowedClients", "10.0.0.0/8, gateway.example"}},
       false,
       Finding::kError,
       "AllowedClients"},
      {{{"AllowedClients", "10.0.0.0/33"}},
       false,
       Finding::kError,
       "AllowedClients"},
      {{{"ProxyProtocol", "True"}, {"ProxyTrustedSources", "balancer.lan"}},
       false,
       Finding::kError,
       "ProxyTrustedSources"},
      {{{"TLSCertificate", cert.c_str()}},
       false,
       Finding::kError,
       "TLSCertificate"},
      {{{"TLSCertificate", cert.c_str()}, {"TLSKey", other_key.c_str()}},
       false,
       Finding::kError,
       "TLSKey"},
      {{{"TLSCertificate", cert.c_str()}, {"TLSKey", "/none/gateway.key"}},
       false,
       Finding::kError,
       "TLSKey"},
      {{{"TLSCertificate", cert.c_str()}, {"TLSKey", key.c_str()}},
       true,
       Finding::kError,
       ""},
      {{{"TLSClientCA", cert.c_str()}}, true, Finding::kWarning, "TLSClientCA"},
      {{{"OutputDirectory", "/nonexistent/archive"}},
       false,
       Finding::kError,
       "OutputDirectory"},
      {{{"OutputDirectory", ""}}, true, Finding::kWarning, "OutputDirectory"},
      {{{"OutputToFile", "true"}}, true, Finding::kWarning, "OutputToFile"},
      {{{"ArchiveSync", "yes"}}, true, Finding::kWarning, "ArchiveSync"},
      {{{"MaxJournalMB", "0"}}, true, Finding::kWarning, "MaxJournalMB"},
      {{{"MaxJournalMB", "40"}}, true, Finding::kWarning, "MaxJournalMB"},
      {{{"MaxJournalMB", "1O24"}}, true, Finding::kWarning, "MaxJournalMB"},
      {{{"MetricsPort", "70000"}}, true, Finding::kWarning, "MetricsPort"},
      {{{"MetricsPort", "9100"}, {"MetricsBinding", "metrics.example"}},
       true,
       Finding::kWarning,
       "MetricsBinding"},
      {{{"ReceiveTimeout", "100000"}},
       true,
       Finding::kWarning,
       "ReceiveTimeout"},
      {{{"StreamServers", "nats://127.0.0.1:4222 nats://10.0.0.2:4222"}},
       true,
       Finding::kError,
       ""},
      {{{"StreamServers", "127.0.0.1:4222"}},
       false,
       Finding::kError,
       "StreamServers"},
      {{{"StreamServers", "nats://a:4222"}, {"StreamSubject", "kavero.>"}},
       false,
       Finding::kError,
       "StreamSubject"},
      {{{"StreamServers", "tls://a:4222"}, {"StreamCA", "/none/ca.pem"}},
       false,
       Finding::kError,
       "StreamCA"},
      {{{"StreamServers", "nats://a:4222"},
        {"StreamCredentials", "/none/kavero.creds"}},
       false,
       Finding::kError,
       "StreamCredentials"},
      {{{"StreamServers", "nats://a:4222"}, {"StreamAck", "Replicated"}},
       true,
       Finding::kWarning,
       "StreamAck"},
      {{{"StreamAck", "replicated"}}, true, Finding::kWarning, "StreamAck"},
      {{{"MaxConnection", "100"}}, true, Finding::kWarning, "MaxConnection"},
      {{{"port", "9300"}}, true, Finding::kWarning, "port"},
  };
  for (const auto& c : kCases) {
    const ConfigCheck check = CheckWith(Edited(dir_, c.edits));
    // The edit set and the full report are attached to every failure message, so a failing row
    // shows which edits produced it.
    const std::string where =
        ::testing::PrintToString(c.edits) + "\n" + RenderCheck(check, false);
    EXPECT_EQ(check.Serves(), c.serves) << where;
    // A row that names a setting requires that exact finding. A serving row with no setting
    // instead requires that no warning names SQLServer.
    if (*c.setting != '\0') {
      EXPECT_TRUE(Names(check, c.severity, c.setting)) << where;
    } else if (c.serves) {
      EXPECT_FALSE(Names(check, Finding::kWarning, "SQLServer")) << where;
    }
  }
}

// With ArchiveSync the journal's directory is checked too: where it cannot
// be made, the start still serves, syncing the whole file system per group.
TEST_F(ConfigCheckTest, ASyncedArchiveNeedsItsJournalDirectory) {
  // ArchiveSync together with MaxJournalMB 512 gives neither setting a warning, and the loaded
  // values carry the limit as 512.
  const std::string config =
      Edited(dir_, {{"ArchiveSync", "True"}, {"MaxJournalMB", "512"}});
  ConfigCheck check = CheckWith(config);
  EXPECT_TRUE(check.Serves()) << RenderCheck(check, false);
  EXPECT_FALSE(Names(check, Finding::kWarning, "ArchiveSync"))
      << RenderCheck(check, false);
  EXPECT_FALSE(Names(check, Finding::kWarning, "MaxJournalMB"))
      << RenderCheck(check, false);
  ASSERT_TRUE(check.loaded);
  EXPECT_EQ(check.loaded->values.FMaxJournalMB, 512);

  // A regular file at the path where the journal directory would go means that directory cannot be
  // made. The check then warns on ArchiveSync, but the verdict stays serving.
  ASSERT_TRUE(files_.CreateDirectory(dir_ + "KvxTCPIP"));
  files_.WriteFile(dir_ + "KvxTCPIP/Journal", "not a directory");
  check = CheckWith(config);
  EXPECT_TRUE(check.Serves()) << RenderCheck(check, false);
  EXPECT_TRUE(Names(check, Finding::kWarning, "ArchiveSync"))
      << RenderCheck(check, false);
}

TEST_F(ConfigCheckTest, AMissingFileIsCheckedAsTheTemplateAStartWrites) {
  // No configuration file is written here, so the check loads the template a start would write. As
  // the last two expectations show, it creates neither that file nor the KvxTCPIP directory.
  const ConfigCheck check = CheckConfiguration(files_, dir_);
  EXPECT_TRUE(check.from_template);
  EXPECT_TRUE(check.Serves()) << RenderCheck(check, false);
  ASSERT_TRUE(check.loaded);
  EXPECT_EQ(check.loaded->values.FPort, 9200);
  EXPECT_FALSE(files_.FileExists(dir_ + "KvxTCPConfig.xml"));
  EXPECT_FALSE(files_.DirectoryExists(dir_ + "KvxTCPIP"));
}

TEST_F(ConfigCheckTest, TheReportHidesSecretsAndSilentShowsOnlyErrors) {
  // The SQLPaswoord value must not appear anywhere in the report, only the marker "(set, not
  // shown)". The tab in Key is shown as the two characters backslash and t.
  ConfigCheck check = CheckWith(Edited(dir_, {{"SQLPaswoord", "ge\xE9heim"},
                                              {"SQLDatabase", "kavero"},
                                              {"ArchiveSync", "true"},
                                              {"Key", "a\tb"}}));
  const std::string report = RenderCheck(check, false);
  EXPECT_EQ(report.find("heim"), std::string::npos) << report;
  EXPECT_NE(report.find("(set, not shown)"), std::string::npos) << report;
  EXPECT_NE(report.find("a\\tb"), std::string::npos) << report;
  // The report also lists settings that no edit touches, such as MinFreeDiskMB at 1024, in an
  // aligned column.
  EXPECT_NE(report.find("MinFreeDiskMB            1024"), std::string::npos)
      << report;
  EXPECT_NE(report.find("A start would serve on 127.0.0.1 port 9200 (1 "
                        "warning)."),
            std::string::npos)
      << report;
  // Silent rendering prints nothing when there are no errors, even though a warning is present.
  EXPECT_EQ(RenderCheck(check, true), "");

  // Port 70000 is an error and ArchiveSync "x" draws a warning. The silent output shows only the
  // error line, yet its closing verdict still counts every warning, here 2.
  check = CheckWith(Edited(dir_, {{"Port", "70000"}, {"ArchiveSync", "x"}}));
  const std::string silent = RenderCheck(check, true);
  EXPECT_NE(silent.find("error    Port: 70000 is outside 1..65535"),
            std::string::npos)
      << silent;
  EXPECT_EQ(silent.find("ArchiveSync"), std::string::npos) << silent;
  EXPECT_NE(silent.find("A start would not serve: 1 error, 2 warnings."),
            std::string::npos)
      << silent;
}

}  // namespace
}  // namespace kvx
