// kvx-collect: writes every message of the stream as a file into a
// directory, for the dispatch systems.
#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/signals.h"
#include "tools/arguments.h"
#include "tools/stream/collect_tool.h"

int main(int argc, char** argv) {
  // Before the client library starts its threads, so that only the signal
  // thread takes SIGTERM and SIGINT.
  kvx::BlockControlSignals();
  kvx::CollectOptions options;
  try {
    options = kvx::ParseCollectArguments(
        std::vector<std::string>(argv + 1, argv + argc));
  } catch (const kvx::UsageError& e) {
    std::cerr << "kvx-collect: " << e.what()
              << "\nTry 'kvx-collect --help' for more information.\n";
    return kvx::kExitUsage;
  }
  if (options.help) {
    std::cout << kvx::kCollectHelp;
    return 0;
  }
  std::atomic<bool> stop{false};
  try {
    kvx::SignalThread signals([&stop](int code) {
      if (code == kvx::kControlStop || code == kvx::kControlShutdown) {
        stop.store(true);
      }
    });
    return kvx::RunCollect(options, stop, std::cout, std::cerr);
  } catch (const kvx::KvxError& e) {
    std::cerr << "kvx-collect: " << e.what() << '\n';
    return kvx::kCollectFailed;
  }
}
