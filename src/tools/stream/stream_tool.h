// kvx-stream: makes the stream of the feed, shows its state and prints its
// messages as they arrive, over the NATS C client.
#ifndef KVX_TOOLS_STREAM_STREAM_TOOL_H_
#define KVX_TOOLS_STREAM_STREAM_TOOL_H_

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "tools/stream/stream_connection.h"

namespace kvx {

struct StreamToolOptions {
  enum class Command { kNone, kCreate, kInfo, kTail };
  Command command = Command::kNone;
  StreamServerOptions server;
  std::string stream;
  // create
  std::vector<std::string> subjects{"kavero.>"};
  int replicas = 3;
  std::chrono::seconds max_age{0};  // 0: unlimited
  std::int64_t max_bytes = -1;      // -1: unlimited
  std::chrono::seconds duplicate_window{120};
  // tail
  bool all = false;  // from the first message instead of the next new one
  int count = 0;     // stop after this many; 0: never
  bool help = false;
};

extern const char kStreamHelp[];

// Throws UsageError: a command (create, info, tail) and a stream name are
// required; replicas 1 to 5.
StreamToolOptions ParseStreamArguments(const std::vector<std::string>& args);

// "30d", "12h", "90m", "45s" or a number of seconds; throws UsageError.
std::chrono::seconds ParseDuration(std::string_view text,
                                   std::string_view option);
// A byte count with an optional K, M, G or T (powers of 1024).
std::int64_t ParseByteSize(std::string_view text, std::string_view option);

// The commands: 0 done, 1 failure (the reason on `err`).
int RunCreate(const StreamToolOptions& options, std::ostream& out,
              std::ostream& err);
int RunInfo(const StreamToolOptions& options, std::ostream& out,
            std::ostream& err);
// Prints each message (sequence, subject, time, headers, the payload as
// printable lines) until `count` are printed, or for ever.
int RunTail(const StreamToolOptions& options, std::ostream& out,
            std::ostream& err);

}  // namespace kvx

#endif  // KVX_TOOLS_STREAM_STREAM_TOOL_H_
