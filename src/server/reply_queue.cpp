#include "server/reply_queue.h"

#include <utility>

namespace kvx {
namespace {

// A write buffer larger than this is given back once it has gone out: an
// idle connection keeps no large buffer from a burst of replies.
constexpr std::size_t kKeptWriteCapacity = 64 * 1024;

}  // namespace

bool ReplyQueue::Queue(std::string_view bytes) {
  queued_ += bytes.size();
  pending_.append(bytes);
  return !writing_;
}

void ReplyQueue::StartWrite() {
  writing_ = true;
  sent_ = 0;
  in_flight_.swap(pending_);
}

ClientStream::Io ReplyQueue::SendSome(ClientStream& stream) {
  for (;;) {
    std::size_t n = 0;
    const ClientStream::Io io =
        stream.Write(std::string_view(in_flight_).substr(sent_), n);
    // Some bytes may go out before the stream waits.
    sent_ += n;
    if (io != ClientStream::Io::kDone || sent_ >= in_flight_.size()) return io;
  }
}

std::size_t ReplyQueue::Finish(bool& more) {
  writing_ = false;
  const std::size_t n = in_flight_.size();
  queued_ -= n;
  in_flight_.clear();
  if (in_flight_.capacity() > kKeptWriteCapacity) {
    std::string().swap(in_flight_);
  }
  more = !pending_.empty();
  return n;
}

bool ReplyQueue::PauseReading() {
  if (queued_ > kReplyQueueLimit) paused_ = true;
  return paused_;
}

bool ReplyQueue::ResumeReading() {
  if (!paused_ || queued_ > kReplyQueueLimit / 2) return false;
  paused_ = false;
  return true;
}

}  // namespace kvx
