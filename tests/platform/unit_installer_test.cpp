// The systemd unit written into a test unit directory.
#include "platform/unit_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/read_file.h"
#include "fakes/temp_dir.h"
#include "platform/error.h"
#include "platform/program.h"

namespace kvx {
namespace {

// Writes in binary mode so no newline is translated; the temporary stream is closed at the end of
// the statement, so the file is complete before systemd-analyze reads it.
void WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Points KVX_SYSTEMD_UNIT_DIR at a fresh temporary directory for each test, so installs and
// uninstalls stay inside it, and unsets the variable afterwards so later tests see the default
// again.
class UnitInstallerTest : public ::testing::Test {
 protected:
  UnitInstallerTest() {
    ::setenv("KVX_SYSTEMD_UNIT_DIR", dir_.path().c_str(), 1);
  }
  ~UnitInstallerTest() override { ::unsetenv("KVX_SYSTEMD_UNIT_DIR"); }

  // Returns the KvxError text, or "(no error)" when the action returns normally, so one EXPECT_EQ
  // covers both outcomes; other exceptions pass through, and captureless lambdas convert to this
  // pointer.
  std::string Message(void (*action)()) {
    try {
      action();
    } catch (const KvxError& e) {
      return e.what();
    }
    return "(no error)";
  }

  TempDir dir_;
  // Built after dir_ because members are initialized in declaration order; placing it above dir_
  // would read a path not yet made.
  std::string unit_ = dir_.path() + "/KaveroTCPIP.service";
};

UnitOptions Options(std::string program_path) {
  UnitOptions options;
  options.program_path = std::move(program_path);
  return options;
}

// The full unit for a named user with two writable paths: Group repeats User, and each path gets a
// leading "-" in ReadWritePaths.
TEST_F(UnitInstallerTest, InstallsOnceAndUninstallsOnce) {
  EXPECT_EQ(UnitDirectory(), dir_.path());
  UnitOptions options = Options("/opt/kvx/KvxTCPServer");
  options.user = "kavero";
  options.read_write_paths = {"/opt/kvx/KvxTCPIP", "/opt/kvx/KvxTCPConfig.xml"};
  InstallUnit(options);
  EXPECT_EQ(ReadWholeFile(unit_),
            "[Unit]\nDescription=Kavero TCP Server\n"
            "Documentation=man:KvxTCPServer(8)\n\n"
            "[Service]\nType=notify\n"
            "ExecStartPre=/opt/kvx/KvxTCPServer -CHECK -SILENT\n"
            "ExecStart=/opt/kvx/KvxTCPServer\n"
            "ExecReload=/opt/kvx/KvxTCPServer -CHECK -SILENT\n"
            "ExecReload=/bin/kill -HUP $MAINPID\n"
            "WatchdogSec=30s\nRestart=on-failure\n"
            "User=kavero\nGroup=kavero\n"
            "UMask=0027\nLimitNOFILE=65536\nNoNewPrivileges=yes\n"
            "ProtectSystem=strict\nProtectHome=yes\nPrivateTmp=yes\n"
            "PrivateDevices=yes\nPrivateMounts=yes\n"
            "ProtectKernelTunables=yes\nProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\nProtectControlGroups=yes\n"
            "ProtectClock=yes\nProtectHostname=yes\nProtectProc=invisible\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "RestrictNamespaces=yes\nRestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\nRemoveIPC=yes\nLockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\nSystemCallArchitectures=native\n"
            "SystemCallFilter=@system-service\n"
            "SystemCallFilter=~@privileged\nSystemCallErrorNumber=EPERM\n"
            "ReadWritePaths=-/opt/kvx/KvxTCPIP -/opt/kvx/KvxTCPConfig.xml\n"
            "CapabilityBoundingSet=\n\n"
            "[Install]\nWantedBy=multi-user.target\n");

  // A second install is refused even for another program path; the unit still naming
  // /opt/kvx/KvxTCPServer shows the first one was not overwritten.
  try {
    InstallUnit(Options("/elsewhere/KvxTCPServer"));
    ADD_FAILURE() << "second install succeeded";
  } catch (const KvxError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The service unit \"" + unit_ + "\" already exists.");
  }
  EXPECT_THAT(ReadWholeFile(unit_),
              ::testing::HasSubstr("/opt/kvx/KvxTCPServer"))
      << "the existing unit must stay unchanged";

  // Uninstalling removes the file; a second uninstall has nothing to remove and raises the "does
  // not exist" error.
  UninstallUnit();
  EXPECT_FALSE(std::filesystem::exists(unit_));
  EXPECT_EQ(Message(UninstallUnit),
            "The service unit \"" + unit_ + "\" does not exist.");
}

// The variable ends in a slash yet the expected path has a single one, so directory and file name
// are joined without doubling it; a missing directory gives the same ENOENT message as file
// creation.
TEST_F(UnitInstallerTest, AnUnwritableDirectoryIsACreateFailure) {
  const std::string missing = dir_.path() + "/missing";
  ::setenv("KVX_SYSTEMD_UNIT_DIR", (missing + "/").c_str(), 1);
  EXPECT_EQ(Message([] { InstallUnit(Options("/opt/kvx/KvxTCPServer")); }),
            CannotCreateFileMessage(missing + "/KaveroTCPIP.service", ENOENT));
}

TEST_F(UnitInstallerTest,
       APathAUnitCannotHoldIsRefusedBeforeAnythingIsWritten) {
  UnitOptions options = Options("/opt/kvx/KvxTCPServer");
  // The CR LF would start a new directive line in the unit, so the path must be refused before the
  // file exists; the message quotes it with its "-" prefix.
  options.read_write_paths = {"/data/xml\r\nExecStartPre=/bin/evil"};
  try {
    InstallUnit(options);
    ADD_FAILURE() << "installed";
  } catch (const KvxError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The path \"-/data/xml\r\nExecStartPre=/bin/evil\" cannot be "
              "written into a systemd unit.");
  }
  EXPECT_FALSE(std::filesystem::exists(unit_));
  EXPECT_THROW(UnitFileText(Options("/opt/kvx\n/KvxTCPServer")), KvxError);
}

// Unlike UninstallUnit, DeleteUnitQuietly raises nothing when the unit is already gone.
TEST_F(UnitInstallerTest, DeleteUnitQuietlyRemovesAndNeverThrows) {
  InstallUnit(Options("/opt/kvx/KvxTCPServer"));
  DeleteUnitQuietly();
  EXPECT_FALSE(std::filesystem::exists(unit_));
  EXPECT_NO_THROW(DeleteUnitQuietly());
}

TEST(UnitFileTextTest, ExecStartNamesExactlyTheProgram) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/kvx/KvxTCPServer", "ExecStart=/opt/kvx/KvxTCPServer\n"},
      {"/opt/my kvx/KvxTCPServer", "ExecStart=\"/opt/my kvx/KvxTCPServer\"\n"},
      {"/opt/100%$/KvxTCPServer", "ExecStart=/opt/100%%$$/KvxTCPServer\n"},
      {"/opt/a\"b\\c/KvxTCPServer",
       "ExecStart=\"/opt/a\\\"b\\\\c/KvxTCPServer\"\n"},
      {"/opt/Kav\xEFro/KvxTCPServer",
       "ExecStart=/opt/Kav\xC3\xAFro/KvxTCPServer\n"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_THAT(UnitFileText(Options(path)), ::testing::HasSubstr(want))
        << path;
  }
}

TEST(UnitFileTextTest, UserPathsAndCapabilityFollowTheOptions) {
  using ::testing::HasSubstr;
  using ::testing::Not;
  UnitOptions root = Options("/opt/kvx/KvxTCPServer");
  // Without user, paths or low port the unit has no User or ReadWritePaths line and an empty
  // CapabilityBoundingSet.
  EXPECT_THAT(UnitFileText(root), Not(HasSubstr("User=")));
  EXPECT_THAT(UnitFileText(root), Not(HasSubstr("ReadWritePaths=")));
  EXPECT_THAT(UnitFileText(root), HasSubstr("\nCapabilityBoundingSet=\n"));
  EXPECT_THAT(UnitFileText(root), Not(HasSubstr("AmbientCapabilities")));

  UnitOptions low = root;
  low.user = "gateway";
  low.bind_low_port = true;
  // The same quoting rules hold per path, applied after the "-" prefix, so a quoted path starts
  // with "-, and paths are separated by single spaces.
  low.read_write_paths = {"/opt/my kvx/KvxTCPIP", "/data/100%$\"x\"",
                          "/data/Kav\xEFro"};
  const std::string text = UnitFileText(low);
  EXPECT_THAT(text, HasSubstr("\nUser=gateway\nGroup=gateway\n"));
  EXPECT_THAT(text, HasSubstr("\nReadWritePaths=\"-/opt/my kvx/KvxTCPIP\" "
                              "\"-/data/100%%$\\\"x\\\"\" "
                              "-/data/Kav\xC3\xAFro\n"));
  // bind_low_port grants CAP_NET_BIND_SERVICE both in the bounding set and as an ambient
  // capability.
  EXPECT_THAT(text, HasSubstr("\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
                              "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"));
}

TEST(ServiceUserTest, FromTheEnvironmentOrKaveroWhenThatUserExists) {
  ::unsetenv("KVX_SERVICE_USER");
  // With the variable unset, the service user is "kavero" only if that account exists on this
  // machine, otherwise empty.
  EXPECT_EQ(ServiceUser(), ::getpwnam("kavero") ? "kavero" : "");
  const std::pair<const char*, const char*> valid[] = {
      {"kavero", "kavero"}, {"", ""}, {"_svc-kvx.1", "_svc-kvx.1"}};
  for (const auto& [value, want] : valid) {
    ::setenv("KVX_SERVICE_USER", value, 1);
    EXPECT_EQ(ServiceUser(), want) << value;
  }
  // Rejected: a newline, a leading dash, a leading digit, a space, and a 34-character name.
  for (const char* bad : {"kavero\nExecStartPre=/bin/sh", "-kavero", "1kv",
                          "ka vero", "0123456789012345678901234567890123"}) {
    ::setenv("KVX_SERVICE_USER", bad, 1);
    EXPECT_THROW(ServiceUser(), KvxError) << bad;
  }
  ::unsetenv("KVX_SERVICE_USER");
}

// The exposure score of `systemd-analyze security --offline=true`, or -1
// when it cannot be had.
double ExposureOf(const std::string& unit_path) {
  // The report goes to a file next to the unit so a failing assertion can print it; the single
  // quotes keep a space in the path from splitting the command.
  const std::string out = unit_path + ".score";
  const std::string command = "systemd-analyze security --offline=true '" +
                              unit_path + "' >'" + out + "' 2>&1";
  if (std::system(command.c_str()) != 0) return -1;
  const std::string text = ReadWholeFile(out);
  const auto at = text.find("Overall exposure level for ");
  if (at == std::string::npos) return -1;
  const auto colon = text.find(": ", at);
  // stod reads the number right after ": " and ignores the rest of the line.
  return std::stod(text.substr(colon + 2));
}

TEST(UnitFileTextTest, TheSandboxScoresTwoOrLessOffline) {
  // The score needs systemd-analyze on the host; without it the test is skipped rather than
  // failed.
  if (std::system("systemd-analyze --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  TempDir dir;
  UnitOptions kavero = Options("/opt/kavero/KvxTCPServer");
  kavero.user = "kavero";
  kavero.read_write_paths = {"/opt/kavero/KvxTCPIP",
                             "/opt/kavero/KvxTCPConfig.xml"};
  UnitOptions low_port = kavero;
  low_port.bind_low_port = true;
  UnitOptions root = kavero;
  root.user.clear();
  // Each variant, the named user, the low port and the root unit with no User line, must score 2.0
  // or lower.
  const std::pair<const char*, UnitOptions> cases[] = {
      {"kavero", kavero}, {"low-port", low_port}, {"root", root}};
  for (const auto& [name, options] : cases) {
    const std::string path = dir.path() + "/" + name + ".service";
    WriteWholeFile(path, UnitFileText(options));
    const double score = ExposureOf(path);
    ASSERT_GE(score, 0) << name << ": " << ReadWholeFile(path + ".score");
    EXPECT_LE(score, 2.0) << name;
  }
}

// ProgramPath is ProgramDirectory plus the file name, so the last check holds only for the test
// binary named kvx_platform_tests.
TEST(ProgramTest, DirectoryIsThatOfTheRunningProgram) {
  const std::string dir = ProgramDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(ProgramPath(), dir + "kvx_platform_tests");
}

}  // namespace
}  // namespace kvx
