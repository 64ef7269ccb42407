// The stream forwarder's tests' fixture: a stream in memory, a journal
// in memory and the fake clock.
#ifndef KVX_TESTS_STREAM_STREAM_FORWARDER_FIXTURE_H_
#define KVX_TESTS_STREAM_STREAM_FORWARDER_FIXTURE_H_

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/event_log.h"
#include "fakes/fake_clock.h"
#include "fakes/mem_file_system.h"
#include "fakes/recording_event_sink.h"
#include "fakes/wait_for.h"
#include "platform/error.h"
#include "server/journal.h"
#include "server/journal_checkpointer.h"
#include "stream/stream_forwarder.h"

namespace kvx {

inline constexpr char kDir[] = "/p/KvxTCPIP/Journal";

// A stream in memory: keeps the first message of each identity, in the
// order they came (the duplicate window of a real stream), and fails the
// next `fail` publishes after letting `pass` messages of it through.
class FakeStream final : public StreamClient {
 public:
  void Connect() override {
    std::scoped_lock lock(mutex_);
    if (refuse_connect > 0) {
      --refuse_connect;
      throw KvxError("connection refused");
    }
  }
  bool Connected() const override { return true; }
  StreamLookup LookUp(const std::string&) override {
    return {true, "KAVERO", 3};
  }
  PublishResult Publish(const std::vector<const StreamMessage*>& batch,
                        int) override {
    std::scoped_lock lock(mutex_);
    if (clock != nullptr) publish_ticks.push_back(clock->TickCount());
    if (next_lose) lose = next_lose();
    PublishResult result;
    std::size_t n = batch.size();
    if (lose.has_value() && *lose < n) {
      // The message at `*lose` is lost (its leader stepped down); the ones
      // after it reach the new leader and are stored; the client reports
      // the prefix before the lost one.
      for (std::size_t i = 0; i < n; ++i) {
        ++sends;
        if (i != *lose &&
            held.emplace(batch[i]->id, batch[i]->payload).second) {
          order.push_back(batch[i]->id);
        }
      }
      result.acknowledged = *lose;
      result.error = "timeout";
      lose.reset();
      return result;
    }
    if (fail > 0) {
      --fail;
      n = std::min(n, pass);
      result.error = "no responders";
    }
    for (std::size_t i = 0; i < n; ++i) {
      ++sends;
      if (held.emplace(batch[i]->id, batch[i]->payload).second) {
        order.push_back(batch[i]->id);
      }
    }
    result.acknowledged = n;
    return result;
  }
  std::vector<std::string> Order() {
    std::scoped_lock lock(mutex_);
    return order;
  }
  std::vector<std::uint32_t> PublishTicks() {
    std::scoped_lock lock(mutex_);
    return publish_ticks;
  }

  std::mutex mutex_;
  std::optional<std::size_t> lose;
  std::function<std::optional<std::size_t>()> next_lose;
  int refuse_connect = 0;
  int fail = 0;
  std::size_t pass = 0;
  int sends = 0;
  std::map<std::string, std::string> held;
  std::vector<std::string> order;
  const Clock* clock = nullptr;
  std::vector<std::uint32_t> publish_ticks;  // the clock at each publish
};

class StreamForwarderTest : public ::testing::Test {
 protected:
  StreamForwarderTest() {
    files_.AddDirectory("/p");
    files_.AddDirectory("/p/KvxTCPIP");
    files_.AddDirectory("/srv");
    files_.AddDirectory("/srv/XML");
    stream_.clock = &clock_;
    OpenJournal();
  }

  void OpenJournal() {
    checkpointer_.reset();
    journal_.reset();
    JournalOptions options;
    options.directory = kDir;
    options.segment_bytes = 2048;  // a few records per segment
    options.max_bytes = 64 * 2048;
    options.consumers = {kStreamHold};  // as the service opens it
    journal_ = std::make_unique<Journal>(files_, options);
    journal_->Open();
    checkpointer_ = std::make_unique<JournalCheckpointer>(
        *journal_, files_, "/srv/XML", clock_, events_);
  }

  std::unique_ptr<StreamForwarder> Forwarder(bool replicated = false,
                                             std::size_t window = 3) {
    StreamFeedOptions options;
    options.gateway = "gw";
    options.replicated = replicated;
    options.window = window;
    options.backoff_first_ms = 1;
    options.backoff_max_ms = 4;
    return Forwarder(options);
  }
  std::unique_ptr<StreamForwarder> Forwarder(const StreamFeedOptions& options) {
    auto forwarder = std::make_unique<StreamForwarder>(
        *journal_, *checkpointer_, files_, stream_, clock_, events_, options);
    forwarder->Start();
    return forwarder;
  }

  // One group of frames "<id>", settled, as the archive thread does it.
  std::vector<std::uint64_t> Group(StreamForwarder* feed,
                                   const std::vector<std::string>& ids) {
    std::vector<JournalRecord> records;
    for (const std::string& id : ids) {
      JournalRecord r;
      r.unix_ms = 1765629001000;
      r.request.raw = "raw " + id;
      r.request.decoded = "<Msg>" + id + "</Msg>";
      r.request.reply = "ACK";
      r.request.type = "ABC";
      r.request.peer = "10.0.0." + id.substr(0, 1) + ":4000";  // client
      r.names = {"/srv/XML/" + id + ".TXT", "/srv/XML/" + id + ".XML"};
      records.push_back(std::move(r));
    }
    journal_->Append(records);
    journal_->Commit();
    if (feed != nullptr) feed->Settled(journal_->durable_sequence());
    std::vector<std::uint64_t> sequences;
    for (const auto& r : records) sequences.push_back(r.sequence);
    return sequences;
  }

  void Cancel(std::uint64_t sequence) {
    JournalRecord cancel;
    cancel.type = JournalRecordType::kCancel;
    cancel.target = cancel.target_last = sequence;
    std::vector<JournalRecord> records = {cancel};
    journal_->Append(records);
    journal_->Commit();
  }

  // WaitFor with the clock moving `step` ms at each look: the forwarder's
  // back-offs pass on the clock only.
  bool Until(const std::function<bool()>& done, std::uint32_t step = 1) {
    return WaitFor([&] {
      clock_.Advance(step);
      return done();
    });
  }

  // The payloads the stream holds, in its order.
  std::vector<std::string> Held() {
    std::vector<std::string> payloads;
    for (const std::string& id : stream_.Order()) {
      std::scoped_lock lock(stream_.mutex_);
      payloads.push_back(stream_.held[id]);
    }
    return payloads;
  }
  static std::string P(const std::string& id) {
    return "<Msg>" + id + "</Msg>\r\n";
  }

  MemFileSystem files_;
  FakeClock clock_;
  RecordingEventSink sink_;
  EventLog events_{sink_};
  FakeStream stream_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<JournalCheckpointer> checkpointer_;
};

// The ids the stream holds, per client, each client's in the order the
// stream stored them ("a1", "a2", ... for client a).
inline std::map<char, std::vector<int>> PerClient(
    const std::vector<std::string>& ids,
    const std::map<std::string, std::string>& held) {
  std::map<char, std::vector<int>> clients;
  for (const std::string& id : ids) {
    const std::string& payload = held.at(id);  // "<Msg>a12</Msg>\r\n"
    clients[payload[5]].push_back(std::stoi(payload.substr(6)));
  }
  return clients;
}

}  // namespace kvx

#endif  // KVX_TESTS_STREAM_STREAM_FORWARDER_FIXTURE_H_
