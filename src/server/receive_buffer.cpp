/*
 * Ties one connection's bytes to the shared budget and the SOH/EOT markers. Append takes budget
 * before storing, and RemoveLeading gives budget back and rescans only what remains.
 */
#include "server/receive_buffer.h"

#include "core/frame.h"

namespace kvx {

ReceiveBuffer::ReceiveBuffer(ReceiveBudget& budget, Evicted& owner,
                             std::int32_t timeout_seconds)
    : budget_(budget), owner_(owner), timeout_(timeout_seconds) {}

ReceiveBuffer::~ReceiveBuffer() { budget_.Leave(*this); }

bool ReceiveBuffer::Append(std::string_view bytes) {
  if (!budget_.Take(*this, bytes.size())) return false;
  FReceiveBuffer.append(bytes);
  NoteMarkers(bytes);
  return true;
}

// An EOT counts only after the buffer's first SOH: one before it ends
// nothing.
void ReceiveBuffer::NoteMarkers(std::string_view bytes) {
  if (!has_soh_) {
    const std::size_t soh = bytes.find(SOH);
    if (soh == std::string_view::npos) return;
    has_soh_ = true;
    // Dropping everything up to the SOH keeps an EOT that came before it in the same read from
    // counting.
    bytes.remove_prefix(soh + 1);
  }
  has_eot_ = has_eot_ || bytes.find(EOT) != std::string_view::npos;
}

void ReceiveBuffer::RemoveLeading(std::size_t n) {
  if (n == 0) return;
  FReceiveBuffer.erase(0, n);
  budget_.Give(*this, n);
  entries_written_ = false;
  took_frame_ = true;
  has_soh_ = has_eot_ = false;
  // Only the bytes left behind the removed frame are scanned, never the whole history.
  NoteMarkers(FReceiveBuffer);
}

void ReceiveBuffer::Release() {
  budget_.Leave(*this);
  // The swap frees the string's capacity, not just its contents.
  std::string().swap(FReceiveBuffer);
  has_soh_ = has_eot_ = false;
}

std::optional<std::uint32_t> ReceiveBuffer::WatchTimeout(std::uint32_t now) {
  timeout_.Observe(!FReceiveBuffer.empty(), took_frame_, now);
  // The reset makes each frame restart the clock only once.
  took_frame_ = false;
  return timeout_.MillisecondsLeft(now);
}

}  // namespace kvx
