/*
 * Counts admitted connections under one mutex. Admit raises the total and the per-address count
 * and fills a slot, and the slot's Release or destruction lowers both again. A move hands the
 * owner pointer over and leaves the source null, so each place is given back once.
 */
#include "server/connection_limits.h"

#include <utility>

#include "server/peer.h"

namespace kvx {

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      client_(std::move(other.client_)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    // The target gives back the place it held before taking the other's.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    client_ = std::move(other.client_);
  }
  return *this;
}

void ConnectionSlot::Release() {
  if (owner_ == nullptr) return;
  std::exchange(owner_, nullptr)->Release(client_);
}

void ConnectionLimits::SetLimits(std::int32_t max_total,
                                 std::int32_t max_per_client) {
  MutexLock lock(mutex_);
  max_total_ = max_total;
  max_per_client_ = max_per_client;
}

ConnectionLimits::Verdict ConnectionLimits::Admit(
    const asio::ip::address& client, ConnectionSlot& slot, bool per_client) {
  // A slot that is reused never holds two places, even when the new admission is refused.
  slot.Release();
  std::string key = ClientKey(client);
  MutexLock lock(mutex_);
  if (max_total_ > 0 && total_ >= max_total_) return Verdict::kTotalLimit;
  std::int32_t& count = per_client_[key];
  if (per_client && max_per_client_ > 0 && count >= max_per_client_) {
    return Verdict::kClientLimit;
  }
  ++count;
  ++total_;
  slot = ConnectionSlot(this, std::move(key));
  return Verdict::kAdmitted;
}

void ConnectionLimits::Release(const std::string& client) {
  MutexLock lock(mutex_);
  const auto it = per_client_.find(client);
  if (it == per_client_.end()) return;
  // An address's entry is erased when its count reaches zero.
  if (--it->second == 0) per_client_.erase(it);
  --total_;
}

}  // namespace kvx
