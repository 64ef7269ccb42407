// Connections of the connection server driven in-process, over socket pairs,
// on one io_context that the test runs by hand: no listener, no thread but
// the archive writer's; the deadlines fall due when the test moves the fake
// clock (Advance). Shared by the unit tests and the connection fuzzer.
#ifndef KVX_TESTS_SERVER_CONNECTION_RIG_H_
#define KVX_TESTS_SERVER_CONNECTION_RIG_H_

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_log.h"
#include "core/settings.h"
#include "fakes/fake_clock.h"
#include "fakes/mem_file_system.h"
#include "fakes/recording_event_sink.h"
#include "observability/metrics.h"
#include "platform/unique_fd.h"
#include "server/completion_inbox.h"
#include "server/connection.h"
#include "server/connection_manager.h"
#include "server/connection_opening.h"
#include "server/deadlines.h"
#include "server/message_archive.h"
#include "server/receive_budget.h"
#include "server/server_observer.h"
#include "server/warning_limiter.h"

namespace kvx {

// What a rig's connections are served with.
struct RigOptions {
  std::string output_directory = "/XML";
  bool proxy_protocol = false;
  std::int32_t receive_timeout_seconds = 0;
  std::size_t budget_bytes = 256 * 1024 * 1024;
  bool archive_decoded = true;  // OutputToFile "True"
  ListenerGuards guards;        // receive_timeout_seconds is set from above
};

// The client's end of one connection: a non-blocking descriptor.
class RigPeer {
 public:
  explicit RigPeer(UniqueFd fd) : fd_(std::move(fd)) {}
  // Writes what the socket takes now; returns how many bytes.
  std::size_t WriteSome(std::string_view bytes);
  // Reads what has arrived into Replies(); notes the end of the connection.
  void ReadAvailable();
  const std::string& received() const { return received_; }
  bool ended() const { return ended_; }
  // Ends the client's sending side.
  void ShutdownSend();

 private:
  UniqueFd fd_;
  std::string received_;
  bool ended_ = false;
};

// Not thread-safe: the test's thread runs the io_context.
class ConnectionRig {
 public:
  explicit ConnectionRig(const RigOptions& options);
  ~ConnectionRig();
  ConnectionRig(const ConnectionRig&) = delete;
  ConnectionRig& operator=(const ConnectionRig&) = delete;

  // A new connection with its client's end; its id is `peer_id`.
  RigPeer& Connect(std::string peer_id = "192.0.2.1:40000");
  // Runs every handler that is ready, until none is.
  void Pump();
  // Moves the clock `ms` on, runs the deadlines due by then, and pumps.
  void Advance(std::uint32_t ms);
  // Sends all of `bytes` on `peer`, pumping the connections while the
  // socket is full; false when the connection ended first.
  bool Send(RigPeer& peer, std::string_view bytes);
  // Closes every connection and runs their last handlers.
  void CloseAll();

  Settings settings;
  RecordingEventSink sink;
  EventLog events{sink};
  MemFileSystem files;
  FakeClock clock;
  Metrics metrics;
  ReceiveBudget budget;

 private:
  MessageArchive archive_;
  ArchiveWriter writer_;
  NullServerObserver observer_;
  ConnectionManager manager_;
  Deadlines deadlines_{clock};
  WarningLimiter warnings_;
  Exposure exposure_;
  ConnectionServices services_;
  asio::io_context io_{1};
  CompletionInbox inbox_{io_};
  std::vector<std::unique_ptr<RigPeer>> peers_;
};

// Feeds one connection the byte stream that `input` describes and checks
// the gateway's answers; returns "" or the first broken rule. The input's
// first byte chooses the setting (bit 0 ProxyProtocol, bit 1 ReceiveTimeout,
// bit 2 archiving off, bit 3 an archive that cannot be written); then each
// command byte c is a segment sent on its own:
//   c < 0x80   the next c + 1 bytes of the input;
//   c < 0xC0   ((c & 0x3F) + 1) KiB of the byte that follows;
//   otherwise  no segment: the clock moves (c & 0x3F) seconds on.
// Rules: every frame gets its reply, in order, exactly as the frame step
// makes it, unless the connection was closed with an entry saying why; no
// reply comes before its frame's raw archive file exists; the receive
// budget is never passed and is given back whole at the end.
std::string DriveConnection(std::string_view input);

}  // namespace kvx

#endif  // KVX_TESTS_SERVER_CONNECTION_RIG_H_
