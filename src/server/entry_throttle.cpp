#include "server/entry_throttle.h"

#include "server/server_texts.h"

namespace kvx {
namespace {

// More texts than this seen by one connection: those no longer held back
// are forgotten.
constexpr std::size_t kThrottleTexts = 16;

}  // namespace

std::optional<std::string> EntryThrottle::Admit(std::string_view text,
                                                std::uint32_t now) {
  const auto it = seen_.find(text);
  if (it == seen_.end()) {
    Prune(now);
    seen_.emplace(std::string(text), Seen{now, 0});
    return std::string(text);
  }
  Seen& seen = it->second;
  if (static_cast<std::uint32_t>(now - seen.written) < interval_ms_) {
    ++seen.held;
    return std::nullopt;
  }
  std::string out(text);
  if (seen.held > 0) out += RepeatedText(seen.held);
  seen = Seen{now, 0};
  return out;
}

void EntryThrottle::Prune(std::uint32_t now) {
  if (seen_.size() < kThrottleTexts) return;
  std::erase_if(seen_, [&](const auto& s) {
    return s.second.held == 0 &&
           static_cast<std::uint32_t>(now - s.second.written) >= interval_ms_;
  });
  // Every one of them repeating within the second: start afresh rather
  // than grow.
  if (seen_.size() >= kThrottleTexts) seen_.clear();
}

}  // namespace kvx
