// How often one connection writes the same error entry.
#ifndef KVX_SERVER_ENTRY_THROTTLE_H_
#define KVX_SERVER_ENTRY_THROTTLE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kvx {

// Lets one connection write the same entry text at most once per interval.
// A text held back is counted, and the count goes with the text the next
// time it is written: "<text> (<n> keer herhaald)". Times are the Clock's
// millisecond tick (wrapping). Not thread-safe: one per connection, used on
// its thread.
class EntryThrottle {
 public:
  explicit EntryThrottle(std::uint32_t interval_ms = 1000)
      : interval_ms_(interval_ms) {}

  // The text to write now, or nothing while the same text was written less
  // than an interval before `now`.
  std::optional<std::string> Admit(std::string_view text, std::uint32_t now);

 private:
  struct Seen {
    std::uint32_t written;
    std::uint64_t held = 0;  // repeats held back since
  };
  void Prune(std::uint32_t now);

  const std::uint32_t interval_ms_;
  std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace kvx

#endif  // KVX_SERVER_ENTRY_THROTTLE_H_
