// One connection's replies on their way to the client.
#ifndef KVX_SERVER_REPLY_QUEUE_H_
#define KVX_SERVER_REPLY_QUEUE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "server/client_stream.h"

namespace kvx {

// Replies queued for one connection beyond this: the connection reads and
// unpacks nothing more until half of them have gone out, so a client that
// never reads is held by TCP flow control, not by the gateway's memory.
inline constexpr std::size_t kReplyQueueLimit = 1024 * 1024;

// The replies waiting and the one write in flight. The replies queued while
// a write is in flight go out together in the next write. Also the point
// where reading pauses (too many bytes queued) and resumes (half of them
// gone). Not thread-safe: its connection's thread uses it.
class ReplyQueue {
 public:
  // Queues `bytes`; true when no write is in flight, so that the caller
  // starts one.
  bool Queue(std::string_view bytes);
  bool writing() const { return writing_; }

  // Starts the next write with everything queued. REQUIRES: !writing().
  void StartWrite();
  // Hands the rest of the write in flight to `stream` until all of it is
  // out (kDone), the stream waits for the socket, or fails.
  ClientStream::Io SendSome(ClientStream& stream);
  // SendSome, waiting for the socket as the stream asks, until the write
  // in flight is out or fails: then `Then()(*owner, error)`, with an empty
  // error when it is out. Nothing after the socket was closed. The pending
  // wait holds `owner`, which keeps the queue and the stream.
  template <typename Owner, typename Then>
  void Send(ClientStream& stream, std::shared_ptr<Owner> owner, Then);
  // The write in flight is out: returns its size. True in `more` when
  // replies were queued meanwhile (start the next write).
  std::size_t Finish(bool& more);

  // True, pausing reading, while more than kReplyQueueLimit bytes wait.
  bool PauseReading();
  bool paused() const { return paused_; }
  // True, resuming reading, when a pause ends: half of the limit or less
  // waits now.
  bool ResumeReading();

 private:
  std::string pending_;     // queued behind the write in flight
  std::string in_flight_;   // the bytes of the write in flight
  std::size_t sent_ = 0;    // of in_flight_
  std::size_t queued_ = 0;  // in both
  bool writing_ = false;
  bool paused_ = false;
};

template <typename Owner, typename Then>
void ReplyQueue::Send(ClientStream& stream, std::shared_ptr<Owner> owner,
                      Then) {
  static_assert(std::is_empty_v<Then>, "a lambda without captures");
  if (!stream.socket().is_open()) return;
  const ClientStream::Io io = SendSome(stream);
  if (io == ClientStream::Io::kDone || io == ClientStream::Io::kFailed) {
    Then()(*owner,
           io == ClientStream::Io::kDone ? std::string() : stream.Error());
    return;
  }
  stream.socket().async_wait(
      io == ClientStream::Io::kWantRead ? ConnectionSocket::wait_read
                                        : ConnectionSocket::wait_write,
      [this, &stream, owner = std::move(owner)](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
          Then()(*owner, SocketErrorMessage(ec));
        } else {
          Send(stream, std::move(owner), Then());
        }
      });
}

}  // namespace kvx

#endif  // KVX_SERVER_REPLY_QUEUE_H_
