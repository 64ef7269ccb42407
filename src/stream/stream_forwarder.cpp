#include "stream/stream_forwarder.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "core/event_log.h"
#include "platform/clock.h"
#include "platform/thread_name.h"
#include "server/journal.h"
#include "server/journal_checkpointer.h"
#include "stream/journal_tail.h"
#include "stream/stream_message.h"
#include "stream/stream_texts.h"

namespace kvx {
namespace {

std::int64_t UnixMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

StreamForwarder::StreamForwarder(Journal& journal,
                                 JournalCheckpointer& checkpointer,
                                 FileSystem& files, StreamClient& client,
                                 const Clock& clock, EventLog& events,
                                 StreamFeedOptions options)
    : journal_(journal),
      checkpointer_(checkpointer),
      files_(files),
      client_(client),
      clock_(clock),
      events_(events),
      options_(std::move(options)) {}

StreamForwarder::~StreamForwarder() { Stop(); }

void StreamForwarder::Start() {
  const JournalCheckpoint& opened = journal_.opened();
  const auto hold = opened.holds.find(kStreamHold);
  // Without a hold of its own (the first start with a stream), the records
  // after the last checkpoint: none of them can have been retired.
  const std::uint64_t from =
      hold != opened.holds.end() ? hold->second : opened.through + 1;
  journal_.Hold(kStreamHold, from);
  tail_ = std::make_unique<JournalTail>(files_, journal_.options().directory,
                                        opened.first_segment, from);
  read_through_ = from - 1;
  {
    MutexLock lock(mutex_);
    acked_ = from - 1;
    settled_ = std::max(journal_.durable_sequence(), acked_);
  }
  thread_ = std::thread([this] { Run(); });
}

void StreamForwarder::Stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.SignalAll();
  forwarded_.SignalAll();
  if (thread_.joinable()) thread_.join();
  // The groups still waiting: those the stream holds go out, the rest are
  // let go unanswered.
  std::deque<Waiting> left;
  std::uint64_t acked = 0;
  {
    MutexLock lock(mutex_);
    left.swap(waiting_);
    acked = acked_;
    delivering_ = !left.empty();
  }
  for (Waiting& w : left) w.then(w.sequence <= acked);
  MutexLock lock(mutex_);
  delivering_ = false;
}

void StreamForwarder::Settled(std::uint64_t sequence) {
  {
    MutexLock lock(mutex_);
    if (sequence <= settled_) return;
    settled_ = sequence;
  }
  wake_.Signal();
}

void StreamForwarder::WhenForwarded(std::uint64_t sequence,
                                    std::function<void(bool)> then) {
  bool now = false;
  bool held = false;
  {
    MutexLock lock(mutex_);
    // A stream out of reach holds the archive thread here once a window's
    // records wait, rather than letting it write frames no one answers.
    while (!stopping_ && !waiting_.empty() &&
           sequence > acked_ + options_.window) {
      forwarded_.Wait(mutex_);
    }
    if (sequence <= acked_ && waiting_.empty() && !delivering_) {
      now = held = true;
    } else if (stopping_) {
      now = true;
    } else {
      waiting_.push_back({sequence, std::move(then)});
    }
  }
  if (now) {
    then(held);
  } else {
    wake_.Signal();  // when it is held already, the thread hands it out
  }
}

void StreamForwarder::RunDue() {
  for (;;) {
    std::vector<Waiting> due;
    {
      MutexLock lock(mutex_);
      while (!waiting_.empty() && waiting_.front().sequence <= acked_) {
        due.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      if (due.empty()) return;
      delivering_ = true;
    }
    for (Waiting& w : due) w.then(true);
    {
      MutexLock lock(mutex_);
      delivering_ = false;
    }
    forwarded_.SignalAll();
  }
}

std::uint64_t StreamForwarder::SettledNow() {
  MutexLock lock(mutex_);
  return settled_;
}

// The whole back-off: records settled meanwhile (the archive thread wakes
// the thread for each group) do not end it, only the stop does. Ended by
// each settled group, a stream that refuses everything at once was sent a
// batch per group, as fast as the clients' frames came.
bool StreamForwarder::Pause(std::uint32_t ms) {
  const std::uint32_t start = clock_.TickCount();
  for (;;) {
    RunDue();  // groups without a message of their own
    MutexLock lock(mutex_);
    if (stopping_) return false;
    const std::uint32_t passed = clock_.TickCount() - start;
    if (passed >= ms) return true;
    clock_.WaitTicks(wake_, mutex_, ms - passed);
  }
}

void StreamForwarder::Run() {
  SetThreadName("kvx-stream");
  while (!Connect()) {
    if (!Pause(backoff_ms_)) return;
  }
  LookUpStream();
  for (;;) {
    RunDue();
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
    }
    const std::uint64_t read_before = read_through_;
    Fill();
    if (queue_.empty()) {
      Acknowledged(read_through_);
      MutexLock lock(mutex_);
      if (stopping_) return;
      // Also when settled records could not be read: looked for again after
      // the pause, not at once and again.
      if (settled_ <= read_through_ || read_through_ == read_before) {
        clock_.WaitTicks(wake_, mutex_, options_.idle_poll_ms);
      }
      continue;
    }
    if (!Forward() && !Pause(backoff_ms_)) return;
  }
}

bool StreamForwarder::Connect() {
  try {
    client_.Connect();
    connected_.store(true);
    return true;
  } catch (const std::exception& e) {
    Failed(e.what());
    return false;
  }
}

// One entry at start: the stream that holds the subjects and its replicas.
void StreamForwarder::LookUpStream() {
  const std::string subjects = options_.prefix + ".>";
  try {
    const StreamLookup found = client_.LookUp(options_.prefix + ".COM");
    if (!found.found) {
      events_.WriteEventLog(StreamMissingText(subjects), EventType::kError,
                            kStreamMissing);
      return;
    }
    {
      MutexLock lock(mutex_);
      stream_ = found.name;
      replicas_ = found.replicas;
    }
    if (found.replicas < 3) {
      events_.WriteEventLog(
          StreamFewReplicasText(found.name, subjects, found.replicas),
          EventType::kWarning, kStreamFewReplicas);
    } else {
      events_.WriteEventLog(
          StreamFoundText(found.name, subjects, found.replicas),
          EventType::kInformation, kStreamFound);
    }
  } catch (const std::exception& e) {
    Failed(e.what());
  }
}

// Reads the settled records not read yet, as far as the read-ahead goes.
void StreamForwarder::Fill() {
  const std::uint64_t settled = SettledNow();
  while (read_through_ < settled && queue_.size() < options_.read_ahead) {
    std::optional<JournalRecord> record = std::move(early_);
    early_.reset();
    if (!record) record = tail_->Next();
    if (!record) return;
    if (record->sequence > settled) {
      early_ = std::move(record);
      return;
    }
    read_through_ = record->sequence;
    Take(std::move(*record));
  }
}

void StreamForwarder::Take(JournalRecord record) {
  switch (record.type) {
    case JournalRecordType::kFrame: {
      StreamMessage message =
          MessageOf(record, options_.prefix, options_.gateway);
      if (queue_.empty()) oldest_ms_.store(record.unix_ms);
      PeerSlot& peer = peers_[record.request.peer];
      ++peer.queued;
      queue_.push_back({std::move(record), std::move(message), &peer});
      break;
    }
    case JournalRecordType::kCancel:
      std::erase_if(queue_, [&](Entry& e) {
        if (e.record.sequence < record.target ||
            e.record.sequence > record.target_last) {
          return false;
        }
        Drop(e);
        return true;
      });
      break;
    case JournalRecordType::kMoved:
      for (Entry& e : queue_) {
        if (e.record.sequence != record.target) continue;
        e.record.names = record.names;
        e.message = MessageOf(e.record, options_.prefix, options_.gateway);
      }
      break;
  }
  queued_.store(queue_.size());
}

// The oldest queued message of each client, in journal order, up to
// `window` of them: the queue's indexes.
std::vector<std::size_t> StreamForwarder::PickBatch() {
  const std::size_t limit = std::min(options_.window, peers_.size());
  const std::uint64_t batch = ++batches_;
  std::vector<std::size_t> picked;
  picked.reserve(limit);
  for (std::size_t i = 0; i < queue_.size() && picked.size() < limit; ++i) {
    PeerSlot& peer = *queue_[i].peer;
    if (peer.batch == batch) continue;  // its older one is in this batch
    peer.batch = batch;
    picked.push_back(i);
  }
  return picked;
}

// The entry leaves the queue: its client has one message fewer there.
void StreamForwarder::Drop(Entry& entry) {
  if (--entry.peer->queued == 0) peers_.erase(entry.record.request.peer);
  entry.peer = nullptr;
}

// Publishes one batch; false when not all of it was acknowledged. The
// client reports the acknowledged prefix of the batch: the rest is sent
// again, those among them the stream holds as duplicates.
bool StreamForwarder::Forward() {
  const std::vector<std::size_t> picked = PickBatch();
  std::vector<const StreamMessage*> batch;
  batch.reserve(picked.size());
  for (const std::size_t i : picked) batch.push_back(&queue_[i].message);
  const PublishResult result = client_.Publish(batch, options_.ack_timeout_ms);
  const std::int64_t now = UnixMilliseconds();
  const std::size_t acknowledged = std::min(result.acknowledged, picked.size());
  for (std::size_t k = 0; k < acknowledged; ++k) {
    Entry& entry = queue_[picked[k]];
    const std::int64_t ms =
        std::max<std::int64_t>(0, now - entry.record.unix_ms);
    latency_.Observe(std::chrono::milliseconds(ms));
    Drop(entry);
  }
  if (acknowledged > 0) {
    // Only the span the batch was taken from holds acknowledged entries.
    const auto end = queue_.begin() +
                     static_cast<std::ptrdiff_t>(picked[acknowledged - 1] + 1);
    const auto kept = std::remove_if(
        queue_.begin(), end, [](const Entry& e) { return e.peer == nullptr; });
    queue_.erase(kept, end);
  }
  published_.fetch_add(acknowledged);
  queued_.store(queue_.size());
  oldest_ms_.store(queue_.empty() ? 0 : queue_.front().record.unix_ms);
  Acknowledged(queue_.empty() ? read_through_
                              : queue_.front().record.sequence - 1);
  if (acknowledged == picked.size()) {
    Restored();
    return true;
  }
  // Part of the batch is held: the stream takes messages, and the rest (a
  // message lost to a leader change, an acknowledgement that came late) is
  // sent again after the first back-off, not one grown to its longest,
  // which would hold every other client's next message as long.
  if (acknowledged > 0) backoff_ms_ = 0;
  failures_.fetch_add(1);
  Failed(result.error);
  return false;
}

// Every record up to `through` is forwarded (or needs no message).
void StreamForwarder::Acknowledged(std::uint64_t through) {
  {
    MutexLock lock(mutex_);
    if (through <= acked_) return;
    acked_ = through;
  }
  forwarded_.SignalAll();
  RunDue();
  journal_.Hold(kStreamHold, through + 1);
  checkpointer_.HoldMoved();
}

void StreamForwarder::Failed(const std::string& reason) {
  backoff_ms_ = backoff_ms_ == 0
                    ? options_.backoff_first_ms
                    : std::min(backoff_ms_ * 2, options_.backoff_max_ms);
  const std::uint32_t now = clock_.TickCount();
  if (failing_.load() && now - last_entry_ < options_.entry_spacing_ms) return;
  failing_.store(true);
  last_entry_ = now;
  std::uint64_t pending = 0;
  {
    MutexLock lock(mutex_);
    pending = settled_ - acked_;
  }
  events_.WriteEventLog(StreamFailingText(reason, pending, options_.replicated),
                        EventType::kError, kStreamFailing);
}

void StreamForwarder::Restored() {
  backoff_ms_ = 0;
  if (!failing_.exchange(false)) return;
  events_.WriteEventLog(StreamRestoredText(queue_.size()),
                        EventType::kInformation, kStreamRestored);
}

StreamFeedFigures StreamForwarder::Figures() const {
  StreamFeedFigures figures;
  figures.published = published_.load();
  figures.failures = failures_.load();
  figures.failing = failing_.load();
  figures.connected = connected_.load() && !figures.failing;
  const std::int64_t oldest = oldest_ms_.load();
  if (oldest != 0) {
    figures.lag_seconds =
        std::max<std::int64_t>(0, UnixMilliseconds() - oldest) / 1000.0;
  }
  MutexLock lock(mutex_);
  figures.pending = settled_ - acked_;
  figures.stream = stream_;
  figures.replicas = replicas_;
  return figures;
}

}  // namespace kvx
