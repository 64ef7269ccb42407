// The connection server over real loopback sockets.
#include "server/tcp_server.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_log.h"
#include "core/frame.h"
#include "core/message_texts.h"
#include "core/settings.h"
#include "fakes/fake_clock.h"
#include "fakes/mem_file_system.h"
#include "fakes/recording_event_sink.h"
#include "fakes/wait_for.h"
#include "observability/metrics.h"
#include "platform/error.h"
#include "server/server_observer.h"
#include "server/server_settings.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// This is the archive directory passed to TemplateSettings. The fixture creates it in the
// in-memory file system, and the file names checked later start with it.
constexpr char kDir[] = "/srv/XML";

// Sender ab and receiver cd are fixed and only the tag and type vary. Frames whose tags have the
// same length therefore have the same length, which the byte counts in the tests rely on.
std::string Message(const std::string& tag, const std::string& type) {
  return "<MSG tag=\"" + tag + "\" type=\"" + type +
         "\"><Verzender>ab</Verzender><Ontvanger>cd</Ontvanger></MSG>";
}

// A blocking client with deadlines on its reads.
class Client {
 public:
  // Connects synchronously to loopback; asio's connect without an error_code argument throws if
  // nothing listens on the port.
  explicit Client(std::uint16_t port) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  // Blocks until every byte has been handed to the socket; a write error throws.
  void Send(std::string_view bytes) {
    asio::write(socket_, asio::buffer(bytes));
  }
  // What arrives until `n` bytes are in, the connection ends or the time
  // is up.
  std::string Read(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    // async_read completes only when all n bytes are in or an error ends it. got then holds how
    // many bytes arrived, so the resize below trims a short read.
    std::string data(n, '\0');
    std::size_t got = 0;
    asio::async_read(socket_, asio::buffer(data),
                     [&](const std::error_code& ec, std::size_t size) {
                       got = size;
                       // A cancelled read means the timeout ran out. Any other error, such as end
                       // of file or a reset, means the server ended the connection.
                       ended_ = ec && ec != asio::error::operation_aborted;
                     });
    Run(timeout);
    data.resize(got);
    return data;
  }
  // True when the server ends the connection within the time.
  bool WaitClosed(std::chrono::milliseconds timeout = 10s) {
    // Asks for 1 MiB, more than any test expects, so the read can only end by the connection
    // closing or by the timeout; the bytes themselves are dropped.
    Read(1 << 20, timeout);
    return ended_;
  }
  std::string LocalId() const {
    // Gives address:port, the same id the server puts at the start of this connection's trace
    // records.
    const auto e = socket_.local_endpoint();
    return e.address().to_string() + ":" + std::to_string(e.port());
  }
  tcp::socket& socket() { return socket_; }

 private:
  // A return of 0 handlers, or a context that is not stopped, means the read is still pending.
  // Cancelling the socket makes its handler run with operation_aborted, and the second run waits
  // for that. This way the handler never fires after Read has returned and its locals are gone.
  void Run(std::chrono::milliseconds timeout) {
    io_.restart();
    if (io_.run_for(timeout) == 0 || !io_.stopped()) {
      std::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
    }
  }

  // Declared before socket_, which is constructed on it.
  asio::io_context io_;
  tcp::socket socket_{io_};
  bool ended_ = false;
};

// Keeps every trace record as "<peer> <event>[:<bytes>]".
class RecordingObserver final : public ServerObserver {
 public:
  class Trace final : public ConnectionTrace {
   public:
    Trace(RecordingObserver& owner, std::string peer)
        : owner_(owner), peer_(std::move(peer)) {}
    void Connected() override {
      // Throws before adding a record, so a failed connect leaves only the exception record.
      if (owner_.fail_connected) throw KvxError("cannot open traffic log");
      owner_.Add(peer_ + " Connected");
    }
    void Received(std::string_view b) override {
      owner_.Add(peer_ + " Recv:" + std::string(b));
    }
    void Sent(std::string_view b) override {
      if (owner_.fail_sent) throw KvxError("Stream write error: disk full");
      owner_.Add(peer_ + " Sent:" + std::string(b));
    }
    void Disconnected() override { owner_.Add(peer_ + " Disconnected"); }

   private:
    RecordingObserver& owner_;
    std::string peer_;
  };

  std::unique_ptr<ConnectionTrace> MakeTrace(const std::string& peer) override {
    return std::make_unique<Trace>(*this, peer);
  }
  void ConnectionException(const std::exception& e) override {
    Add(std::string("exception ") + e.what());
  }
  void ListenException(const std::exception& e) override {
    Add(std::string("listen ") + e.what());
  }
  void Add(std::string record) {
    std::scoped_lock lock(mutex_);
    records_.push_back(std::move(record));
  }
  std::vector<std::string> Records() const {
    std::scoped_lock lock(mutex_);
    return records_;
  }
  // These are atomic because the test thread sets them while server threads read them in the Trace
  // callbacks.
  std::atomic<bool> fail_connected{false};
  std::atomic<bool> fail_sent{false};

 private:
  // Trace callbacks arrive on server threads while the test calls Records, so every access locks
  // this mutex; Records returns a copy.
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

class TCPServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, and LocalPorts reports it after Start.
  TCPServerTest() {
    files_.AddDirectory("/srv");
    files_.AddDirectory(kDir);
    server_.SetBinding("127.0.0.1", 0);
    server_.Start();
    port_ = server_.LocalPorts().at(0);
  }

  std::size_t CountEvents(std::string_view prefix) const {
    std::size_t n = 0;
    // rfind from position 0 is a starts-with test; each matching text adds 1.
    for (const auto& t : sink_.Texts()) n += t.rfind(prefix, 0) == 0;
    return n;
  }
  // The exact bytes of the acknowledgement for this tag, built from the same settings. For a
  // one-character tag it is the 202 bytes the tests read.
  std::string Ack(const std::string& tag) const {
    return BuildFrame(AckReply(tag, settings_));
  }

  // Declared before server_, which receives references to these members. Members are constructed
  // in declaration order, so moving server_ up would hand it unconstructed objects.
  Settings settings_ = TemplateSettings(kDir);
  RecordingEventSink sink_;
  EventLog events_{sink_};
  MemFileSystem files_;
  FakeClock clock_;
  RecordingObserver observer_;
  Metrics metrics_;
  TCPServer server_{settings_, events_, files_, clock_, observer_, metrics_};
  std::uint16_t port_ = 0;
};

// Both frames arrive in one send. The replies come back in frame order: an ACK for the ABC frame,
// then an INF reply for the COM frame.
TEST_F(TCPServerTest, AnswersTwoFramesSentTogether) {
  Client client(port_);
  client.Send(BuildFrame(Message("8", "ABC")) +
              BuildFrame(Message("7", "COM")));
  EXPECT_EQ(client.Read(202), Ack("8"));
  EXPECT_EQ(client.Read(262), BuildFrame(InfReply("7", "1.0", "cd", "ab")));
}

TEST_F(TCPServerTest, AnswersAFrameSentInPiecesOnlyOnceComplete) {
  Client client(port_);
  const std::string frame = BuildFrame(Message("8", "ABC"));
  // One byte per send, so the server sees the frame in as many pieces as it has bytes.
  for (char c : frame) client.Send(std::string(1, c));
  EXPECT_EQ(client.Read(202), Ack("8"));
  // Exactly one reply: the next bytes answer the next frame.
  client.Send(BuildFrame(Message("9", "ABC")));
  EXPECT_EQ(client.Read(202), Ack("9"));
}

TEST_F(TCPServerTest, TracesOneExchangeWithThePeerId) {
  const std::string frame = BuildFrame(Message("8", "ABC"));
  std::string id;
  {
    // The client lives only in this block, so its socket closes at the block's end and the server
    // records Disconnected.
    Client client(port_);
    id = client.LocalId();
    client.Send(frame);
    ASSERT_EQ(client.Read(202), Ack("8"));
  }
  // At least four records: Connected, one or more Recv, Sent and Disconnected.
  ASSERT_TRUE(WaitFor([&] { return observer_.Records().size() >= 4; }));
  std::string received;
  std::vector<std::string> others;
  for (const auto& r : observer_.Records()) {
    if (r.rfind(id + " Recv:", 0) == 0) {
      // The received bytes may be split over several Recv records. Skipping the id and the six
      // characters of " Recv:" in each, then joining the rest, must give back the frame.
      received += r.substr(id.size() + 6);
    } else {
      others.push_back(r);
    }
  }
  EXPECT_EQ(received, frame);
  EXPECT_EQ(others, (std::vector<std::string>{id + " Connected",
                                              id + " Sent:" + Ack("8"),
                                              id + " Disconnected"}));
}

TEST_F(TCPServerTest, AFailedConnectEndsTheConnectionUnserved) {
  // Connected throws, so the connection is closed without an answer. The only record is the one
  // ConnectionException adds.
  observer_.fail_connected = true;
  Client client(port_);
  client.Send(BuildFrame(Message("8", "ABC")));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(observer_.Records(),
            std::vector<std::string>{"exception cannot open traffic log"});
}

TEST_F(TCPServerTest, AnswersAlsoWhenTheTrafficLogCannotBeWritten) {
  // Every Sent trace throws, yet the replies must still arrive.
  observer_.fail_sent = true;
  Client client(port_);
  client.Send(BuildFrame(Message("8", "ABC")) +
              BuildFrame(Message("7", "COM")));
  EXPECT_EQ(client.Read(202), Ack("8"));
  EXPECT_EQ(client.Read(262), BuildFrame(InfReply("7", "1.0", "cd", "ab")));
  // The second failure within the second is held back: one entry.
  EXPECT_EQ(CountEvents("Ontvanger: Stream write error: disk full"), 1u);
}

TEST_F(TCPServerTest, AnswersEachClientOnItsOwnConnection) {
  constexpr int kFrames = 25;
  Client a(port_);
  Client b(port_);
  std::string to_a;
  std::string to_b;
  for (int i = 0; i < kFrames; ++i) {
    to_a += BuildFrame(Message("A" + std::to_string(i), "ABC"));
    to_b += BuildFrame(Message("B" + std::to_string(i), "ABC"));
  }
  // Client a sends on its own thread while b sends on this one, so frames from the two connections
  // reach the server at the same time.
  std::thread sender([&] { a.Send(to_a); });
  b.Send(to_b);
  sender.join();
  std::string want_a;
  std::string want_b;
  for (int i = 0; i < kFrames; ++i) {
    want_a += Ack("A" + std::to_string(i));
    want_b += Ack("B" + std::to_string(i));
  }
  EXPECT_EQ(a.Read(want_a.size()), want_a);
  EXPECT_EQ(b.Read(want_b.size()), want_b);

  // The raw and decoded files of one frame carry the same number.
  const auto files = files_.Files();
  // Two files per frame, raw and decoded, for 25 frames from each of two clients: 2 × 2 × 25 =
  // 100.
  ASSERT_EQ(files.size(), 2u * 2 * kFrames);
  for (int n = 1; n <= 2 * kFrames; ++n) {
    // Frames are numbered 1 to 50 across both connections, after a prefix that is the same for
    // every file.
    const std::string suffix = "2505201014030757_" + std::to_string(n);
    const std::string raw =
        files.at(std::string(kDir) + "/TCP_COMx_" + suffix + ".TXT");
    const std::string decoded =
        files.at(std::string(kDir) + "/TCP_DIV_" + suffix + ".XML");
    // The decoded file holds the message of the raw file's first frame, followed by CR LF.
    EXPECT_EQ(UnpackFirstFrame(raw).message + "\r\n", decoded) << n;
  }
}

TEST_F(TCPServerTest, ReportsAResetAndServesOthers) {
  {
    Client gone(port_);
    gone.Send(
        "\x01"
        "108\x02PE1T");
    // Waits for Connected and the Recv of those bytes, so the reset hits a connection that has
    // already been traced.
    ASSERT_TRUE(WaitFor([&] { return observer_.Records().size() >= 2; }));
    // A linger of zero makes close send a reset instead of an orderly shutdown.
    gone.socket().set_option(asio::socket_base::linger(true, 0));
    gone.socket().close();
  }
  ASSERT_TRUE(WaitFor([&] { return CountEvents("Data ontvanger: ") == 1; }));
  // The entry carries the socket error number and the system's text for it.
  EXPECT_EQ(sink_.Texts().back(),
            "Data ontvanger: Socket Error # 104\r\n" + SystemErrorText(104));
  Client client(port_);
  client.Send(BuildFrame(Message("8", "ABC")));
  EXPECT_EQ(client.Read(202), Ack("8"));
}

TEST_F(TCPServerTest, ClosesAConnectionPastTheBufferLimitOnly) {
  Client flood(port_);
  Client client(port_);
  // Writes up to 20 chunks of 1 MiB, 20971520 bytes, which is past the 16777216-byte limit in the
  // expected text. The loop stops at the first write error, which comes once the server closes the
  // connection.
  std::thread sender([&] {
    const std::string chunk(1 << 20, 'x');
    std::error_code ec;
    for (int i = 0; i < 20 && !ec; ++i) {
      asio::write(flood.socket(), asio::buffer(chunk), ec);
    }
  });
  sender.join();  // the socket is not shared between threads
  EXPECT_TRUE(flood.WaitClosed(30s));
  // Exactly one entry with this prefix: the buffer-limit text for the flooding connection, and
  // none for the other client.
  ASSERT_TRUE(WaitFor([&] { return CountEvents("Ontvanger: ") == 1; }));
  const std::string text = sink_.Texts().back();
  EXPECT_EQ(text.rfind("Ontvanger: Ontvangstbuffer van 127.0.0.1:", 0), 0u)
      << text;
  EXPECT_NE(text.find(" groter dan 16777216 bytes"), std::string::npos);
  client.Send(BuildFrame(Message("8", "ABC")));
  EXPECT_EQ(client.Read(202), Ack("8"));
}

// A failing archive is retried by its one-second deadline on the Clock
// (what arrives meanwhile does not retry it), and its entry is written at
// most once a second of the Clock.
TEST_F(TCPServerTest, RetriesAnUnwritableArchiveOnceASecond) {
  files_.FailWritesUnder(kDir);
  Client client(port_);
  client.Send(BuildFrame(Message("8", "ABC")));
  ASSERT_TRUE(WaitFor([&] { return metrics_.archive_failures.Value() == 1; }));
  client.Send(BuildFrame(Message("9", "ABC")));
  // The two frames differ only in the tag digit, so 228 bytes is both of them, 114 each. This
  // shows the second frame was read, while the failure count staying at 1 until the clock moves
  // shows it caused no retry.
  ASSERT_TRUE(WaitFor([&] { return metrics_.bytes_received.Value() == 228; }));
  clock_.Advance(999);
  // 999 ms plus 1 ms reaches the one-second deadline exactly, so the retry comes only after the
  // second call.
  clock_.Advance(1);
  ASSERT_TRUE(WaitFor([&] { return metrics_.archive_failures.Value() == 2; }));
  // One entry for each failure, the two a second apart on the clock.
  EXPECT_EQ(CountEvents("Ontvanger: "), 2u);
  files_.ClearFailures();
  clock_.Advance(1000);
  // With writes working again and another second passed, the retry succeeds and both acks, 2 × 202
  // bytes, arrive in order.
  EXPECT_EQ(client.Read(404), Ack("8") + Ack("9")) << "no reply while failing";
  EXPECT_EQ(metrics_.archive_failures.Value(), 2u)
      << "no retry before its second";
}

// Every answered frame moves exactly its own reply kind, the byte counters
// match what crossed the socket, and the connection gauge follows the
// connection.
TEST_F(TCPServerTest, CountsRepliesBytesAndConnections) {
  const std::string sent = BuildFrame(Message("8", "ABC")) +
                           BuildFrame(Message("7", "COM")) +
                           BuildFrame("<MSG type=\"ABC\"></MSG>");
  const std::string want = Ack("8") +
                           BuildFrame(InfReply("7", "1.0", "cd", "ab")) +
                           std::string(1, NAK);
  {
    Client client(port_);
    client.Send(sent);
    EXPECT_EQ(client.Read(want.size()), want);
    // Read while the client is still connected, so the gauge shows this one connection.
    EXPECT_EQ(metrics_.connections_open.Value(), 1);
  }
  ASSERT_TRUE(WaitFor([&] { return metrics_.connections_open.Value() == 0; }));
  EXPECT_EQ(metrics_.connections_accepted.Value(), 1u);
  EXPECT_EQ(metrics_.replies_ack.Value(), 1u);
  EXPECT_EQ(metrics_.replies_inf.Value(), 1u);
  EXPECT_EQ(metrics_.replies_nak.Value(), 1u);
  EXPECT_EQ(metrics_.bytes_received.Value(), sent.size());
  EXPECT_EQ(metrics_.bytes_sent.Value(), want.size());
  // One reply timing and one archive write for each of the three frames.
  EXPECT_EQ(metrics_.frame_reply_seconds.Read().count, 3u);
  EXPECT_EQ(metrics_.archive_write_seconds.Read().count, 3u);
  EXPECT_EQ(metrics_.archive_queue.Value(), 0);
  // Archiving is on: raw and decoded files for the two tagged frames and
  // the untagged ABC frame alike.
  EXPECT_EQ(metrics_.archive_files_written.Value(), 6u);
  EXPECT_EQ(metrics_.archive_failures.Value(), 0u);
}

// A failing archive shows as a failed last write and a step waiting for its
// retry; both clear with the first good write.
TEST_F(TCPServerTest, CountsAFailingArchiveUntilItRecovers) {
  files_.FailWritesUnder(kDir);
  Client client(port_);
  client.Send(BuildFrame(Message("8", "ABC")));
  ASSERT_TRUE(WaitFor([&] { return metrics_.archive_failures.Value() >= 1; }));
  ASSERT_TRUE(
      WaitFor([&] { return metrics_.steps_waiting_retry.Value() == 1; }));
  // The step waits for its retry, and the last write counts as failed.
  EXPECT_EQ(metrics_.archive_last_write_ok.Value(), 0);
  EXPECT_EQ(metrics_.archive_files_written.Value(), 0u);
  files_.ClearFailures();
  // With failures cleared, moving the clock one second triggers the retry, which writes the
  // archive and lets the ack go out.
  clock_.Advance(1000);
  EXPECT_EQ(client.Read(202), Ack("8"));
  ASSERT_TRUE(
      WaitFor([&] { return metrics_.steps_waiting_retry.Value() == 0; }));
  EXPECT_EQ(metrics_.archive_last_write_ok.Value(), 1);
  EXPECT_EQ(metrics_.replies_ack.Value(), 1u);
}

// The entry names the real cause; an address in use keeps its own text.
TEST_F(TCPServerTest, RefusesABindingWithItsCause) {
  const std::string in_use =
      "Could not bind socket. Address and port are already in use.";
  const std::string where = " poort " + std::to_string(port_) + ": ";
  const struct {
    std::string address;
    std::string want;
  } kCases[] = {
      {"127.0.0.1", in_use},
      {"not an address", "Kan de TCP server niet starten op not an address" +
                             where + "geen IPv4-adres"},
      {"::1",
       "Kan de TCP server niet starten op ::1" + where + "geen IPv4-adres"},
      {"999.1.1.1", "Kan de TCP server niet starten op 999.1.1.1" + where +
                        "geen IPv4-adres"},
      // Not an address of this host.
      {"192.0.2.1", "Kan de TCP server niet starten op 192.0.2.1" + where +
                        SystemErrorText(EADDRNOTAVAIL)},
  };
  for (const auto& c : kCases) {
    // A fresh server for each case, sharing the fixture's dependencies. Start must throw KvxError
    // with the expected text and leave the server inactive.
    TCPServer other(settings_, events_, files_, clock_, observer_, metrics_);
    other.SetBinding(c.address, port_);
    try {
      other.Start();
      // Reached only if Start did not throw.
      ADD_FAILURE() << c.address;
    } catch (const KvxError& e) {
      EXPECT_EQ(e.what(), c.want) << c.address;
    }
    EXPECT_FALSE(other.Active()) << c.address;
  }
}

TEST_F(TCPServerTest, StartsStopsAndStartsAgain) {
  EXPECT_TRUE(server_.Active());
  // Start on an active server keeps the same single port.
  server_.Start();  // no-op while active
  EXPECT_EQ(server_.LocalPorts(), std::vector<std::uint16_t>{port_});
  Client idle(port_);
  // Stopping twice is allowed, and stopping closes the idle client's connection.
  server_.Stop();
  server_.Stop();
  EXPECT_FALSE(server_.Active());
  EXPECT_TRUE(idle.WaitClosed());

  // Without a binding nothing listens: no port the system picks.
  TCPServer unbound(settings_, events_, files_, clock_, observer_, metrics_);
  // SetBinding was never called, so Start returns without listening and without throwing.
  unbound.Start();
  EXPECT_FALSE(unbound.Active());
  EXPECT_TRUE(unbound.LocalPorts().empty());

  server_.Start();
  // The restarted server listens on a newly chosen port, so the port is read again.
  Client again(server_.LocalPorts().at(0));
  again.Send(BuildFrame(Message("9", "ABC")));
  EXPECT_EQ(again.Read(202), Ack("9"));
}

}  // namespace
}  // namespace kvx
