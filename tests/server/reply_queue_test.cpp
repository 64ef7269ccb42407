// One connection's replies: one write in flight, the rest queued behind it,
// and the pause of reading while too much waits.
#include "server/reply_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

// GCC's optimiser reports asio's move of a fresh, unopened socket (the fake
// stream's) as a read of an uninitialised member; it is not one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kvx {
namespace {

// A stream whose socket takes at most `room` bytes before it is full.
class FakeStream final : public ClientStream {
 public:
  explicit FakeStream(asio::io_context& io)
      : ClientStream(ConnectionSocket(io.get_executor())) {}
  bool HasPending() const override { return false; }
  Io Read(char*, std::size_t, std::size_t& n) override {
    n = 0;
    return Io::kWantRead;
  }
  Io Write(std::string_view bytes, std::size_t& n) override {
    if (fail) return Io::kFailed;
    n = std::min(bytes.size(), room);
    room -= n;
    written.append(bytes.substr(0, n));
    return n < bytes.size() ? Io::kWantWrite : Io::kDone;
  }
  std::string Error() const override { return "broken"; }

  std::size_t room = 1 << 30;
  bool fail = false;
  std::string written;
};

TEST(ReplyQueueTest, RepliesQueuedMeanwhileGoOutTogetherInTheNextWrite) {
  asio::io_context io;
  FakeStream stream(io);
  ReplyQueue queue;
  ASSERT_TRUE(queue.Queue("a")) << "nothing in flight: start a write";
  queue.StartWrite();
  stream.room = 0;
  EXPECT_EQ(queue.SendSome(stream), ClientStream::Io::kWantWrite);
  EXPECT_FALSE(queue.Queue("b"));
  EXPECT_FALSE(queue.Queue("c"));
  stream.room = 10;
  EXPECT_EQ(queue.SendSome(stream), ClientStream::Io::kDone);
  bool more = false;
  EXPECT_EQ(queue.Finish(more), 1u);
  EXPECT_TRUE(more);
  queue.StartWrite();
  EXPECT_EQ(queue.SendSome(stream), ClientStream::Io::kDone);
  EXPECT_EQ(queue.Finish(more), 2u) << "b and c in one write";
  EXPECT_FALSE(more);
  EXPECT_FALSE(queue.writing());
  EXPECT_EQ(stream.written, "abc");
}

// A write the socket takes in parts goes on where it stopped.
TEST(ReplyQueueTest, AWriteTakenInPartsGoesOnWhereItStopped) {
  asio::io_context io;
  FakeStream stream(io);
  ReplyQueue queue;
  queue.Queue("0123456789");
  queue.StartWrite();
  for (std::size_t part : {3u, 0u, 4u}) {
    stream.room = part;
    EXPECT_EQ(queue.SendSome(stream), ClientStream::Io::kWantWrite);
  }
  stream.room = 3;
  EXPECT_EQ(queue.SendSome(stream), ClientStream::Io::kDone);
  EXPECT_EQ(stream.written, "0123456789");
  stream.fail = true;
  queue.Queue("x");
  EXPECT_EQ(queue.SendSome(stream), ClientStream::Io::kFailed);
}

// Above the limit reading pauses; it resumes only once half has gone out.
TEST(ReplyQueueTest, ReadingPausesAboveTheLimitUntilHalfHasGone) {
  asio::io_context io;
  FakeStream stream(io);
  ReplyQueue queue;
  const std::string reply(kReplyQueueLimit / 4, 'r');
  queue.Queue(reply);
  queue.StartWrite();
  stream.room = 0;
  queue.SendSome(stream);
  for (int i = 0; i < 3; ++i) queue.Queue(reply);
  EXPECT_FALSE(queue.PauseReading()) << "exactly the limit";
  queue.Queue("x");
  EXPECT_TRUE(queue.PauseReading());
  EXPECT_TRUE(queue.paused());
  EXPECT_FALSE(queue.ResumeReading());
  stream.room = reply.size();
  ASSERT_EQ(queue.SendSome(stream), ClientStream::Io::kDone);
  bool more = false;
  queue.Finish(more);
  EXPECT_FALSE(queue.ResumeReading()) << "three quarters wait";
  EXPECT_TRUE(queue.PauseReading()) << "still paused";
  queue.StartWrite();
  stream.room = 1 << 30;
  ASSERT_EQ(queue.SendSome(stream), ClientStream::Io::kDone);
  queue.Finish(more);
  EXPECT_TRUE(queue.ResumeReading());
  EXPECT_FALSE(queue.PauseReading());
}

}  // namespace
}  // namespace kvx
