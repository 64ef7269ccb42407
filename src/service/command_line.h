// The switches of the program's command line.
#ifndef KVX_SERVICE_COMMAND_LINE_H_
#define KVX_SERVICE_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace kvx {

struct CommandLine {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool help = false;
  bool version = false;
  bool check = false;
  // The first argument that is not a switch, or a switch of no known name,
  // if any: the program then refuses to run (a bare "INSTALL", a "-h" or a
  // "-t" must not start the gateway).
  std::string not_a_switch;
  std::string unknown_switch;
};

// A switch begins with "/", "-" or "--"; its name is compared without regard
// to case and position does not matter.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace kvx

#endif  // KVX_SERVICE_COMMAND_LINE_H_
