#include "server/receive_timeout.h"

namespace kvx {
namespace {

// At most a day, so that the limit fits the wrapping millisecond tick with
// room to spare.
constexpr std::int32_t kMaxSeconds = 24 * 60 * 60;

}  // namespace

ReceiveTimeout::ReceiveTimeout(std::int32_t seconds) {
  if (seconds <= 0) return;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  limit_ms_ = static_cast<std::uint32_t>(seconds) * 1000u;
}

void ReceiveTimeout::Observe(bool holds_bytes, bool took_frame,
                             std::uint32_t now) {
  if (!enabled()) return;
  if (!holds_bytes) {
    pending_ = false;
    return;
  }
  if (!pending_ || took_frame) {
    pending_ = true;
    since_ = now;
  }
}

std::optional<std::uint32_t> ReceiveTimeout::MillisecondsLeft(
    std::uint32_t now) const {
  if (!enabled() || !pending_) return std::nullopt;
  const std::uint32_t held = now - since_;
  return held >= limit_ms_ ? 0 : limit_ms_ - held;
}

}  // namespace kvx
