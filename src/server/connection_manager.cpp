/*
 * Keeps the open connections in a set under one mutex. CloseAll sets closing_ and closes each one;
 * from then until Reopen, Replace refuses every hand-over.
 */
#include "server/connection_manager.h"

namespace kvx {

void ConnectionManager::Add(std::shared_ptr<ManagedConnection> connection) {
  MutexLock lock(mutex_);
  connections_.insert(std::move(connection));
}

void ConnectionManager::Remove(
    const std::shared_ptr<ManagedConnection>& connection) {
  MutexLock lock(mutex_);
  connections_.erase(connection);
}

bool ConnectionManager::Replace(
    const std::shared_ptr<ManagedConnection>& opening,
    std::shared_ptr<ManagedConnection> serving) {
  MutexLock lock(mutex_);
  // `opening` is erased even on refusal, so after the caller closes `serving` neither stays in the
  // set.
  connections_.erase(opening);
  if (closing_) return false;
  connections_.insert(std::move(serving));
  return true;
}

void ConnectionManager::CloseAll() {
  MutexLock lock(mutex_);
  closing_ = true;
  for (const auto& connection : connections_) connection->Close();
}

void ConnectionManager::Reopen() {
  MutexLock lock(mutex_);
  closing_ = false;
}

}  // namespace kvx
