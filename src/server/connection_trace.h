// The trace of one connection, whose failures never cut the client's frames
// or replies.
#ifndef KVX_SERVER_CONNECTION_TRACE_H_
#define KVX_SERVER_CONNECTION_TRACE_H_

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/server_observer.h"

namespace kvx {

// The connection's ConnectionTrace with its failures turned into values:
// bytes received are still taken and replies still sent when their records
// cannot be written. Not thread-safe: its connection's thread uses it.
class TraceRecord {
 public:
  // True once Start succeeded: End is owed.
  bool started() const { return trace_ != nullptr; }
  // Makes the trace and records the connect. False when either fails; the
  // failure goes to the observer and the connection is not served.
  bool Start(ServerObserver& observer, const std::string& peer_id);
  // Records the bytes of a read or a reply; the message of a failure.
  std::optional<std::string> Received(std::string_view bytes);
  std::optional<std::string> Sent(std::string_view bytes);
  // Records the end, once, after a Start that succeeded; a failure goes to
  // the observer.
  void End(ServerObserver& observer);

  // Hands `e` to the observer; a diagnostic file that cannot be written
  // must not end the thread.
  static void Report(ServerObserver& observer, const std::exception& e);

 private:
  std::unique_ptr<ConnectionTrace> trace_;
};

}  // namespace kvx

#endif  // KVX_SERVER_CONNECTION_TRACE_H_
