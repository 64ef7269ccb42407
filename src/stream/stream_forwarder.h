// The stream feed: every answered frame's journal record, in order, as a
// message on the replicated stream.
#ifndef KVX_STREAM_STREAM_FORWARDER_H_
#define KVX_STREAM_STREAM_FORWARDER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "observability/metrics.h"
#include "platform/mutex.h"
#include "platform/stream_client.h"
#include "server/journal_feed.h"
#include "server/journal_format.h"

namespace kvx {

class Clock;
class EventLog;
class FileSystem;
class Journal;
class JournalCheckpointer;
class JournalTail;

// The consumer name under which the feed holds the journal's records.
inline constexpr char kStreamHold[] = "stream";

struct StreamFeedOptions {
  std::string prefix = "kavero";  // StreamSubject
  std::string gateway;            // GatewayName or the host name
  bool replicated = false;        // StreamAck replicated
  std::size_t window = 512;       // publishes outstanding at once
  std::size_t read_ahead = 8192;  // records read ahead of the publishes
  int ack_timeout_ms = 2000;
  std::uint32_t backoff_first_ms = 50;  // doubled per failure in a row
  std::uint32_t backoff_max_ms = 2000;
  std::uint32_t entry_spacing_ms = 60000;  // one failure entry per minute
  std::uint32_t idle_poll_ms = 500;
};

struct StreamFeedFigures {
  std::uint64_t published = 0;  // messages the stream acknowledged
  std::uint64_t failures = 0;   // publishes and connects that failed
  std::uint64_t pending = 0;    // settled records not yet acknowledged
  double lag_seconds = 0;       // age of the oldest of them
  bool failing = false;
  bool connected = false;
  std::string stream;  // found at start ("": none)
  int replicas = 0;
};

// DESIGN: one thread follows the journal from the feed's hold (the first
// record not yet acknowledged, kept in the journal's checkpoints so that
// no checkpoint retires what the stream does not hold, and found again
// after a restart). It reads the records the archive thread has settled,
// drops the frames their cancels name, and publishes the rest in order,
// up to `window` at a time without waiting for each; the acknowledged
// prefix moves the hold. A failed publish is sent again, after a back-off,
// under the same message identity (gateway, sequence number, time), so the
// stream's duplicate window drops what it already holds, also after a
// restart.
//
// Each connection's messages reach the stream in its order: a batch holds
// at most one message per client (`peer`), its oldest one not acknowledged,
// so the next one of that client is sent only once the stream holds it.
// A stream that loses one message of a batch (its leader changed) while it
// stores a later one can then reorder only messages of different clients,
// and a message stored before the loss was reported is sent again as a
// duplicate the stream drops. Many clients still share each batch. Replicated:
// a group's outcomes wait in WhenForwarded and go out on this thread once
// the stream holds the group, in the groups' order, while the archive
// thread writes the next groups (up to `window` records ahead).
// Thread-safe; everything passed to the constructor must outlive it.
class StreamForwarder final : public JournalFeed {
 public:
  StreamForwarder(Journal& journal, JournalCheckpointer& checkpointer,
                  FileSystem& files, StreamClient& client, const Clock& clock,
                  EventLog& events, StreamFeedOptions options);
  StreamForwarder(const StreamForwarder&) = delete;
  StreamForwarder& operator=(const StreamForwarder&) = delete;
  ~StreamForwarder() override;  // Stop()

  // Takes the hold and starts the thread; the journal is open and
  // recovered.
  void Start();
  // Ends the thread; of the groups still waiting, those the stream holds go
  // out, the others are let go (false). Idempotent.
  void Stop();

  void Settled(std::uint64_t sequence) override;
  bool Replicated() const override { return options_.replicated; }
  void WhenForwarded(std::uint64_t sequence,
                     std::function<void(bool)> then) override;

  StreamFeedFigures Figures() const;
  // From a record's time to the stream's acknowledgement.
  const Histogram& forward_latency() const { return latency_; }

 private:
  // How many queued messages a client has and the batch it was last
  // picked for.
  struct PeerSlot {
    std::size_t queued = 0;
    std::uint64_t batch = 0;
  };
  struct Entry {
    JournalRecord record;
    StreamMessage message;
    PeerSlot* peer = nullptr;  // nullptr once acknowledged
  };
  // A group's outcomes, waiting for the stream to hold it.
  struct Waiting {
    std::uint64_t sequence = 0;
    std::function<void(bool)> then;
  };
  void Run();
  // Hands out the waiting groups the stream holds now.
  void RunDue() EXCLUDES(mutex_);
  bool Connect();
  void LookUpStream();
  void Fill();
  void Take(JournalRecord record);
  bool Forward();
  std::vector<std::size_t> PickBatch();
  void Drop(Entry& entry);
  void Acknowledged(std::uint64_t through);
  void Failed(const std::string& reason);
  void Restored();
  // Waits up to `ms` or until woken; false when stopping.
  bool Pause(std::uint32_t ms);
  std::uint64_t SettledNow();

  Journal& journal_;
  JournalCheckpointer& checkpointer_;
  FileSystem& files_;
  StreamClient& client_;
  const Clock& clock_;
  EventLog& events_;
  const StreamFeedOptions options_;

  // The thread's own.
  std::unique_ptr<JournalTail> tail_;
  std::optional<JournalRecord> early_;  // read, not yet settled
  std::deque<Entry> queue_;             // read, not yet acknowledged
  std::unordered_map<std::string, PeerSlot> peers_;  // of queue_
  std::uint64_t batches_ = 0;
  std::uint64_t read_through_ = 0;
  std::uint32_t backoff_ms_ = 0;
  std::uint32_t last_entry_ = 0;

  mutable Mutex mutex_;
  CondVar wake_;       // the thread: settled records or the stop
  CondVar forwarded_;  // WhenForwarded, waiting for the window
  std::uint64_t settled_ GUARDED_BY(mutex_) = 0;
  std::uint64_t acked_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::deque<Waiting> waiting_ GUARDED_BY(mutex_);
  // Waiting groups are being handed out: a later one waits its turn.
  bool delivering_ GUARDED_BY(mutex_) = false;
  std::string stream_ GUARDED_BY(mutex_);
  int replicas_ GUARDED_BY(mutex_) = 0;

  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::int64_t> oldest_ms_{0};  // 0: nothing waits
  std::atomic<bool> failing_{false};
  std::atomic<bool> connected_{false};
  Histogram latency_;
  std::thread thread_;
};

}  // namespace kvx

#endif  // KVX_STREAM_STREAM_FORWARDER_H_
