// kvx-stream: makes the gateways' stream, shows its state and prints its
// messages as they arrive.
#include <iostream>
#include <string>
#include <vector>

#include "tools/arguments.h"
#include "tools/stream/stream_tool.h"

int main(int argc, char** argv) {
  kvx::StreamToolOptions options;
  try {
    options = kvx::ParseStreamArguments(
        std::vector<std::string>(argv + 1, argv + argc));
  } catch (const kvx::UsageError& e) {
    std::cerr << "kvx-stream: " << e.what()
              << "\nTry 'kvx-stream --help' for more information.\n";
    return kvx::kExitUsage;
  }
  using Command = kvx::StreamToolOptions::Command;
  // With --help the switch falls to kNone whatever command was parsed, so the help text is printed
  // and 0 returned; the same happens when no command was given.
  switch (options.help ? Command::kNone : options.command) {
    case Command::kCreate:
      // Each Run function writes to the given streams and its result becomes the program's exit
      // status.
      return kvx::RunCreate(options, std::cout, std::cerr);
    case Command::kInfo:
      return kvx::RunInfo(options, std::cout, std::cerr);
    case Command::kTail:
      return kvx::RunTail(options, std::cout, std::cerr);
    case Command::kNone:
      break;
  }
  std::cout << kvx::kStreamHelp;
  return 0;
}
