/*
 * Writes one connection's event-log entries through the shared services. Errors the connection
 * lives on with go through an EntryThrottle, which is made at the first such error. Socket
 * failures, and closes for the buffer limit, the budget or the receive timeout, are written
 * unthrottled. Buffer-limit and timeout closes are also counted in the metrics.
 */
#include "server/connection_entries.h"

#include "core/cat.h"
#include "core/event_log.h"
#include "observability/metrics.h"
#include "platform/clock.h"
#include "server/peer.h"
#include "server/receive_budget.h"
#include "server/server_texts.h"

namespace kvx {

ConnectionEntries::ConnectionEntries(const ConnectionServices& services,
                                     const ConnectionClient& client)
    : services_(services), client_(client) {}

void ConnectionEntries::Error(const EntryKind& kind, std::string_view prefix,
                              std::string_view text) {
  // Made here rather than in the constructor, so connections that never report an error carry no
  // throttle.
  if (!throttle_) throttle_ = std::make_unique<EntryThrottle>();
  // Admit gets the joined text and the current tick; only what it hands back is written.
  if (auto admitted =
          throttle_->Admit(Cat({prefix, text}), services_.clock.TickCount())) {
    services_.events.WriteEventLog(*admitted, EventType::kError, kind);
  }
}

void ConnectionEntries::ReceiveFailed(std::string_view error) {
  services_.events.WriteEventLog(Cat({kDataReceiverPrefix, error}),
                                 EventType::kError, kReceiveFailed);
}

void ConnectionEntries::SendFailed(std::string_view error) {
  services_.events.WriteEventLog(Cat({kReceiverPrefix, error}),
                                 EventType::kError, kSendFailed);
}

void ConnectionEntries::BufferLimitPassed(std::size_t limit) {
  services_.metrics.buffer_limit_closes.Add();
  services_.events.WriteEventLog(ReceiveBufferLimitText(client_.id, limit),
                                 EventType::kError, kReceiveBufferTooLarge);
}

void ConnectionEntries::BudgetExceeded() {
  services_.events.WriteEventLog(
      ReceiveBudgetText(client_.id, services_.budget.Limit()),
      EventType::kError, kReceiveBudgetExceeded);
}

// This entry names the client by its ClientKey address and is a warning rather than an error.
void ConnectionEntries::TimedOut(std::size_t bytes) {
  services_.metrics.receive_timeout_closes.Add();
  services_.events.WriteEventLog(
      ReceiveTimeoutText(ClientKey(client_.address), bytes,
                         client_.guards->receive_timeout_seconds),
      EventType::kWarning, kReceiveTimeout);
}

}  // namespace kvx
