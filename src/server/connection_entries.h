// The operator entries one connection writes, and the counts of the closes
// they report. Internal to the connection server.
#ifndef KVX_SERVER_CONNECTION_ENTRIES_H_
#define KVX_SERVER_CONNECTION_ENTRIES_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/entry_kind.h"
#include "server/connection_client.h"
#include "server/connection_services.h"
#include "server/entry_throttle.h"

namespace kvx {

// An error the connection lives on with is written at most once a second
// per text (EntryThrottle, made at the first one: most connections never
// write one); the entry of a connection that closes is always written, and
// a close for a limit is counted in the metrics. Used on the connection's
// thread. `services` and `client` must outlive it.
class ConnectionEntries {
 public:
  ConnectionEntries(const ConnectionServices& services,
                    const ConnectionClient& client);

  // An error the connection lives on with: `prefix` and `text` joined.
  void Error(const EntryKind& kind, std::string_view prefix,
             std::string_view text);
  // The socket failed: reading, or writing the replies.
  void ReceiveFailed(std::string_view error);
  void SendFailed(std::string_view error);
  // The buffer holds more than `limit` bytes after its frame steps.
  void BufferLimitPassed(std::size_t limit);
  // The receive budget of all connections took this buffer's bytes back.
  void BudgetExceeded();
  // `bytes` waited longer than ReceiveTimeout for the rest of their frame.
  void TimedOut(std::size_t bytes);

 private:
  const ConnectionServices& services_;
  const ConnectionClient& client_;
  std::unique_ptr<EntryThrottle> throttle_;
};

}  // namespace kvx

#endif  // KVX_SERVER_CONNECTION_ENTRIES_H_
