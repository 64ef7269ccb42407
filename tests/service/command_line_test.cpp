// Switches of the command line.
#include "service/command_line.h"

#include <gtest/gtest.h>

namespace kvx {
namespace {

// Each row gives arguments and the expected fields. "INSTALL" without a leading / or - is not a
// switch. Matching is on the whole word, so "-INSTALLER" is an unknown switch, not install.
TEST(CommandLineTest, RecognisesSwitchesInAnyCaseAndPosition) {
  struct Case {
    std::vector<std::string> args;
    bool install, uninstall, silent, help, version;
    // The first argument that is not a switch; an empty argument shows as two quote characters.
    std::string not_a_switch;
    // Only the first unknown switch is kept: with -h and -t the field holds -h. A lone - sets
    // nothing, while -- counts as unknown.
    std::string unknown_switch = "";
    // Defaulted, like unknown_switch, so rows that need neither field can end at not_a_switch.
    bool check = false;
  } cases[] = {
      {{}, false, false, false, false, false, ""},
      {{"INSTALL"}, false, false, false, false, false, "INSTALL"},
      {{"/install"}, true, false, false, false, false, ""},
      {{"x", "-Uninstall", "/SILENT", "y"},
       false,
       true,
       true,
       false,
       false,
       "x"},
      {{"--help", "-VERSION"}, false, false, false, true, true, ""},
      {{"-INSTALLER", "-"},
       false,
       false,
       false,
       false,
       false,
       "",
       "-INSTALLER"},
      {{"-INSTALL", ""}, true, false, false, false, false, "\"\""},
      {{"-h", "-t"}, false, false, false, false, false, "", "-h"},
      {{"--check", "/Silent"}, false, false, true, false, false, "", "", true},
      {{"-CHECK", "--"}, false, false, false, false, false, "", "--", true},
  };
  for (const auto& c : cases) {
    const CommandLine cmd = ParseCommandLine(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(cmd.install, c.install) << where;
    EXPECT_EQ(cmd.uninstall, c.uninstall) << where;
    EXPECT_EQ(cmd.silent, c.silent) << where;
    EXPECT_EQ(cmd.help, c.help) << where;
    EXPECT_EQ(cmd.version, c.version) << where;
    EXPECT_EQ(cmd.not_a_switch, c.not_a_switch) << where;
    EXPECT_EQ(cmd.unknown_switch, c.unknown_switch) << where;
    EXPECT_EQ(cmd.check, c.check) << where;
  }
}

}  // namespace
}  // namespace kvx
