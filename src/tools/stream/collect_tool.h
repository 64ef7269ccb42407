// kvx-collect: a durable pull consumer of the stream that writes every
// message as a whole file into one directory and acknowledges it only once
// the file is linked (and synced with --sync).
#ifndef KVX_TOOLS_STREAM_COLLECT_TOOL_H_
#define KVX_TOOLS_STREAM_COLLECT_TOOL_H_

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "tools/stream/stream_connection.h"

namespace kvx {

struct CollectOptions {
  StreamServerOptions server;
  std::string stream;
  std::string durable;
  std::string dir;  // a text (Windows-1252), without a trailing '/'
  bool sync = false;
  int batch = 64;  // messages fetched, written and synced together
  // How long the servers wait for an acknowledgement before they deliver a
  // message again; set when the consumer is made.
  std::chrono::milliseconds ack_wait{30000};
  bool help = false;
};

extern const char kCollectHelp[];

// Throws UsageError; --stream, --durable and --dir are required, the
// durable name is a valid consumer name (no '.', '*', '>', blank or '/'),
// and the directory's name is one the program can write (Windows-1252).
CollectOptions ParseCollectArguments(const std::vector<std::string>& args);

// Exit statuses besides 0 (stopped by `stop`) and kExitUsage.
inline constexpr int kCollectFailed = 1;

// Collects until `stop` is set (looked at between fetches, at least once a
// second). Messages already fetched are written and acknowledged before it
// returns. On a failure to write, the messages not yet acknowledged are
// left to the servers to deliver again, and it returns kCollectFailed with
// the reason on `err`. At the end a count line on `out`.
int RunCollect(const CollectOptions& options, const std::atomic<bool>& stop,
               std::ostream& out, std::ostream& err);

}  // namespace kvx

#endif  // KVX_TOOLS_STREAM_COLLECT_TOOL_H_
