// The ReceiveTimeout rule: how long a connection may hold bytes that do not
// make a whole frame.
#ifndef KVX_SERVER_RECEIVE_TIMEOUT_H_
#define KVX_SERVER_RECEIVE_TIMEOUT_H_

#include <cstdint>
#include <optional>

namespace kvx {

// The clock of the bytes waiting in one connection's receive buffer. Every
// byte waiting counts, whether or not a SOH came: bytes without one would
// otherwise be held for ever. The connection calls Observe after every read
// and frame step with whether its buffer holds bytes; the clock starts when
// the buffer stops being empty and starts again whenever a frame was taken
// off it, so a busy connection whose frames arrive in pieces is never cut,
// and a connection with an empty buffer is never closed for being idle.
// Nothing looks at the bytes: each call costs the same whatever the buffer
// holds. Times are the Clock's millisecond tick (wrapping). Not
// thread-safe: owned by the connection.
class ReceiveTimeout {
 public:
  // `seconds` as read from the ReceiveTimeout setting; 0 or less: off.
  explicit ReceiveTimeout(std::int32_t seconds);

  bool enabled() const { return limit_ms_ != 0; }

  // `holds_bytes`: the buffer is not empty; `took_frame`: a frame was taken
  // off it since the last call.
  void Observe(bool holds_bytes, bool took_frame, std::uint32_t now);

  // Milliseconds until the waiting bytes have been held too long (0: they
  // have); nothing when the rule is off or nothing waits. A connection
  // arms its timer with this and looks again when it fires.
  std::optional<std::uint32_t> MillisecondsLeft(std::uint32_t now) const;

 private:
  std::uint32_t limit_ms_ = 0;
  bool pending_ = false;
  std::uint32_t since_ = 0;
};

}  // namespace kvx

#endif  // KVX_SERVER_RECEIVE_TIMEOUT_H_
