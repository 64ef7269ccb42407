// A connection's two deadlines on the service's Clock. Internal to the
// connection server.
#ifndef KVX_SERVER_CONNECTION_DEADLINES_H_
#define KVX_SERVER_CONNECTION_DEADLINES_H_

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>

#include "server/deadlines.h"

namespace kvx {

class Clock;
class ReceiveBuffer;

// The retry of a failed frame step, one second on, and ReceiveTimeout's
// look at the bytes that wait for the rest of their frame. Each falls due
// on the connection's thread as a call of its Owner, only while the owner
// exists and the deadline still applies (not cancelled, not armed again).
// One deadline of each at a time. Used on the connection's thread.
// `deadlines` and `clock` must outlive it.
class ConnectionDeadlines {
 public:
  class Owner {
   public:
    virtual void RetryDue() = 0;
    virtual void ReceiveTimeoutDue() = 0;

   protected:
    ~Owner() = default;
  };

  ConnectionDeadlines(Deadlines& deadlines, const Clock& clock,
                      asio::io_context::executor_type executor);

  bool retry_armed() const { return retry_.armed(); }
  void ArmRetry(std::weak_ptr<Owner> owner);
  // True once, when the retry that fell due is still the one armed.
  bool TakeRetry();

  // Starts the clock of the bytes waiting in `buffer`, or restarts it after
  // a frame was taken, and arms the look at them.
  void WatchReceiveTimeout(ReceiveBuffer& buffer, std::weak_ptr<Owner> owner);
  // The look that fell due: true when the bytes have waited too long and
  // the connection is to close. While `gateway_holds` its reading (a frame
  // step, its retry, a full reply queue) the look comes again a second
  // later rather than hold that time against the client.
  bool ReceiveTimedOut(const ReceiveBuffer& buffer, bool gateway_holds,
                       std::weak_ptr<Owner> owner);

  void CancelAll();

 private:
  Deadlines& deadlines_;
  const Clock& clock_;
  asio::io_context::executor_type executor_;
  Deadlines::Handle retry_;    // a failed step waits for it
  Deadlines::Handle timeout_;  // ReceiveTimeout looks again then
};

}  // namespace kvx

#endif  // KVX_SERVER_CONNECTION_DEADLINES_H_
