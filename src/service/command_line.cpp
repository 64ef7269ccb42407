/*
 * Sorts each argument into a known switch, an unknown switch or a plain argument. A switch is
 * recognised by its prefix, which is stripped before the name is compared without regard to case.
 * Only the first plain argument and the first unknown switch are kept, since either one is enough
 * to make the program refuse to run.
 */
#include "service/command_line.h"

#include <strings.h>

#include <iterator>

namespace kvx {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cmd;
  for (const std::string& arg : args) {
    // "--" is tested first because "-" would also match it: "--Install" strips two characters and
    // leaves "Install", which equals INSTALL without regard to case.
    std::size_t skip = arg.starts_with("--")                            ? 2
                       : (arg.starts_with("-") || arg.starts_with("/")) ? 1
                                                                        : 0;
    if (skip == 0) {
      if (cmd.not_a_switch.empty())
        cmd.not_a_switch = arg.empty() ? "\"\"" : arg;
      continue;
    }
    const char* name = arg.c_str() + skip;
    bool* const known[] = {&cmd.install, &cmd.uninstall, &cmd.silent,
                           &cmd.help,    &cmd.version,   &cmd.check};
    const char* const names[] = {"INSTALL", "UNINSTALL", "SILENT",
                                 "HELP",    "VERSION",   "CHECK"};
    bool matched = false;
    for (std::size_t i = 0; i < std::size(names); ++i) {
      // The names are distinct, so at most one matches. A switch given twice just sets its flag
      // true again.
      if (strcasecmp(name, names[i]) == 0) matched = *known[i] = true;
    }
    // A bare "-" or "/" leaves an empty name, which matches nothing, so it is kept as the unknown
    // switch.
    if (!matched && cmd.unknown_switch.empty()) cmd.unknown_switch = arg;
  }
  return cmd;
}

}  // namespace kvx
