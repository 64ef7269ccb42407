// The connection limits: MaxConnections and MaxConnectionsPerClient, and the
// place each admitted connection holds under them.
#ifndef KVX_SERVER_CONNECTION_LIMITS_H_
#define KVX_SERVER_CONNECTION_LIMITS_H_

#include <asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kvx {

class ConnectionLimits;

// The place of one admitted connection; gives it back when destroyed or
// moved from. Move-only. The ConnectionLimits it came from must outlive it.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ~ConnectionSlot() { Release(); }
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  bool held() const { return owner_ != nullptr; }
  // Gives the place back now; nothing when not held.
  void Release();

 private:
  friend class ConnectionLimits;
  ConnectionSlot(ConnectionLimits* owner, std::string client)
      : owner_(owner), client_(std::move(client)) {}

  ConnectionLimits* owner_ = nullptr;
  std::string client_;
};

// Counts the open connections, in total and per source address, against
// MaxConnections and MaxConnectionsPerClient (0 or less: no limit). The
// counts are kept also without limits, so that limits set while connections
// are open (a reload) count those too. An IPv4-mapped IPv6 address counts as
// its IPv4 address. Thread-safe.
class ConnectionLimits {
 public:
  enum class Verdict { kAdmitted, kTotalLimit, kClientLimit };

  ConnectionLimits(std::int32_t max_total, std::int32_t max_per_client)
      : max_total_(max_total), max_per_client_(max_per_client) {}
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // For the connections admitted from now on; open ones keep their places.
  void SetLimits(std::int32_t max_total, std::int32_t max_per_client)
      EXCLUDES(mutex_);

  // Takes a place for a new connection from `client` when both limits allow
  // it; `slot` then holds it. Otherwise `slot` is left empty and the verdict
  // says which limit was reached (the total one when both are). Without
  // `per_client` the place is counted for `client` but only the total limit
  // can refuse it.
  Verdict Admit(const asio::ip::address& client, ConnectionSlot& slot,
                bool per_client = true) EXCLUDES(mutex_);

 private:
  friend class ConnectionSlot;
  void Release(const std::string& client) EXCLUDES(mutex_);

  Mutex mutex_;
  std::int32_t max_total_ GUARDED_BY(mutex_);
  std::int32_t max_per_client_ GUARDED_BY(mutex_);
  std::int32_t total_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, std::int32_t> per_client_ GUARDED_BY(mutex_);
};

}  // namespace kvx

#endif  // KVX_SERVER_CONNECTION_LIMITS_H_
