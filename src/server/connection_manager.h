// The open connections of the server.
#ifndef KVX_SERVER_CONNECTION_MANAGER_H_
#define KVX_SERVER_CONNECTION_MANAGER_H_

#include <memory>
#include <set>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kvx {

// What the manager closes: a connection in its opening stages, or one
// serving frames.
class ManagedConnection {
 public:
  // Ends the connection from any thread (idempotent).
  virtual void Close() = 0;

 protected:
  ~ManagedConnection() = default;
};

// Holds every open connection so that Stop can close them. Thread-safe.
class ConnectionManager {
 public:
  void Add(std::shared_ptr<ManagedConnection> connection) EXCLUDES(mutex_);
  void Remove(const std::shared_ptr<ManagedConnection>& connection)
      EXCLUDES(mutex_);
  // `opening` hands over to `serving`. False, holding neither, once
  // CloseAll has run: the caller closes `serving`.
  bool Replace(const std::shared_ptr<ManagedConnection>& opening,
               std::shared_ptr<ManagedConnection> serving) EXCLUDES(mutex_);
  // Asks every open connection to close; until Reopen, no connection
  // replaces another.
  void CloseAll() EXCLUDES(mutex_);
  void Reopen() EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::set<std::shared_ptr<ManagedConnection>> connections_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
};

}  // namespace kvx

#endif  // KVX_SERVER_CONNECTION_MANAGER_H_
