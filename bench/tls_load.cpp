/*
 * Runs the load over TLS with one blocking client per connection, each on its own thread: a
 * TlsConnection connects, handshakes, waits at a shared StartGate until every connection is ready
 * or has failed, then pipelines frames and checks each reply in order against its oldest
 * outstanding frame. RunTlsLoad joins the threads and sums their results, timing from the moment
 * the gate opened to the latest connection's end. ConnectWhenListening retries a connect until a
 * deadline, and IdleTlsConnections uses it to hold handshaken connections that send nothing.
 */
#include "tls_load.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/frame.h"
#include "core/message_texts.h"
#include "platform/error.h"

namespace kvx::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Outstanding {
  std::string tag;
  Clock::time_point sent;
};

// Holds every connection until all have finished their handshake.
class StartGate {
 public:
  explicit StartGate(int parties) : waiting_(parties) {}
  // The last party to arrive stamps the start time and wakes the rest. Every party must arrive
  // exactly once, or the others wait forever; Run therefore also arrives when the connect or
  // handshake throws.
  void ArriveAndWait() {
    std::unique_lock lock(mutex_);
    if (--waiting_ == 0) {
      start_ = Clock::now();
      cv_.notify_all();
    }
    cv_.wait(lock, [this] { return waiting_ <= 0; });
  }
  Clock::time_point start() {
    std::scoped_lock lock(mutex_);
    return start_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_;
  Clock::time_point start_;
};

class TlsConnection {
 public:
  TlsConnection(int index, const LoadOptions& options)
      : index_(index), options_(options) {}

  // One deadline, from --timeout, bounds the connect, the handshake and the whole exchange; ready
  // keeps a failure after the gate from arriving a second time.
  void Run(const Target& target, const TlsClientOptions& tls, StartGate& gate) {
    bool ready = false;
    try {
      const auto deadline =
          Clock::now() + std::chrono::seconds(options_.timeout_seconds);
      client_.Connect(target.host, target.port, deadline);
      client_.StartTls(tls, deadline);
      ready = true;
      gate.ArriveAndWait();
      Exchange(deadline);
    } catch (const std::exception& e) {
      if (!ready) gate.ArriveAndWait();
      Fail(e.what());
    }
    end = Clock::now();
  }

  LoadResult result;
  Clock::time_point end;

 private:
  // Connection 3's frame 17 gets the tag 3-17, and Check expects that tag back in the reply.
  std::string Tag(int seq) const {
    return std::to_string(index_) + "-" + std::to_string(seq);
  }

  // Each round tops up the pipeline, sends the new frames in one write, reads until the buffer
  // holds an EOT or begins with NAK, and checks one reply. With pipeline 4 and 10 frames the first
  // round sends frames 0 to 3, and each reply then frees one slot for the next frame.
  void Exchange(Clock::time_point deadline) {
    const std::string want = options_.type == "COM" ? "INF" : "ACK";
    std::string in;
    while (queued_ < options_.frames || !waiting_.empty()) {
      std::string out;
      while (queued_ < options_.frames &&
             static_cast<int>(waiting_.size()) < options_.pipeline) {
        const int seq = queued_++;
        out += BuildFrame(BenchMessage(index_, seq, options_.type));
        waiting_.push_back({Tag(seq), Clock::now()});
      }
      if (!out.empty()) client_.SendAll(out, deadline);
      std::size_t eot;
      while ((eot = in.find(EOT)) == std::string::npos &&
             (in.empty() || in[0] != NAK)) {
        if (client_.ReadSome(in, deadline) != TcpClient::Read::kData) {
          throw KvxError("no reply");
        }
      }
      const std::size_t size = in[0] == NAK ? 1 : eot + 1;  // NAK: no frame
      UnpackedFrame frame =
          UnpackFirstFrame(std::string_view(in).substr(0, size));
      // Bytes after this reply stay in the buffer for the next round.
      in.erase(0, size);
      Check(want, frame.message);
    }
  }

  // Replies are matched strictly in order: the oldest outstanding frame is consumed whether the
  // reply matches or not, and a mismatch adds an error but no latency.
  void Check(const std::string& want, const std::string& message) {
    const Outstanding front = waiting_.front();
    waiting_.pop_front();
    const std::string type = ExtractMsgType(message);
    const std::string tag = ExtractMsgTag(message);
    if (type != want || tag != front.tag) {
      ++result.errors;
      if (result.first_error.empty()) {
        result.first_error = "connection " + std::to_string(index_) +
                             " wanted " + want + " tag " + front.tag +
                             ", got " + type + " tag " + tag;
      }
      return;
    }
    ++result.replies;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        Clock::now() - front.sent);
    result.latencies_us.push_back(static_cast<std::uint32_t>(us.count()));
  }

  // Every frame not yet answered counts as an error: with 1000 frames, 600 queued and 4
  // outstanding, that is 404.
  void Fail(const std::string& what) {
    if (result.first_error.empty()) {
      result.first_error = "connection " + std::to_string(index_) + ": " + what;
    }
    result.errors += static_cast<std::int64_t>(waiting_.size()) +
                     (options_.frames - queued_);
    waiting_.clear();
  }

  const int index_;
  const LoadOptions& options_;
  TcpClient client_;
  int queued_ = 0;
  std::deque<Outstanding> waiting_;
};

}  // namespace

// Connections live behind unique_ptr so the addresses handed to the threads stay fixed while the
// vector grows; the first error reported is the lowest-numbered connection's.
LoadResult RunTlsLoad(const Target& target, const LoadOptions& options,
                      const TlsClientOptions& tls) {
  std::vector<std::unique_ptr<TlsConnection>> conns;
  for (int i = 0; i < options.connections; ++i) {
    conns.push_back(std::make_unique<TlsConnection>(i, options));
  }
  StartGate gate(options.connections);
  std::vector<std::thread> threads;
  for (auto& c : conns) {
    threads.emplace_back([&, conn = c.get()] { conn->Run(target, tls, gate); });
  }
  for (auto& t : threads) t.join();
  LoadResult total;
  Clock::time_point last = gate.start();
  for (auto& c : conns) {
    total.replies += c->result.replies;
    total.errors += c->result.errors;
    if (total.first_error.empty()) total.first_error = c->result.first_error;
    total.latencies_us.insert(total.latencies_us.end(),
                              c->result.latencies_us.begin(),
                              c->result.latencies_us.end());
    last = std::max(last, c->end);
  }
  total.seconds = std::chrono::duration<double>(last - gate.start()).count();
  return total;
}

void ConnectWhenListening(TcpClient& client, const Target& target,
                          TcpClient::Deadline deadline) {
  for (;;) {
    try {
      client.Connect(target.host, target.port, deadline);
      return;
    } catch (const std::exception&) {
      if (Clock::now() >= deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// Each connection gets its own 10-second deadline, and the first failure stops the loop; the count
// returned is every client held, including any from an earlier call.
int IdleTlsConnections::Open(const Target& target, int count,
                             const TlsClientOptions& tls, std::string& error) {
  for (int i = 0; i < count; ++i) {
    try {
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      auto client = std::make_unique<TcpClient>();
      ConnectWhenListening(*client, target, deadline);
      client->StartTls(tls, deadline);
      clients_.push_back(std::move(client));
    } catch (const std::exception& e) {
      error = e.what();
      break;
    }
  }
  return static_cast<int>(clients_.size());
}

}  // namespace kvx::bench
