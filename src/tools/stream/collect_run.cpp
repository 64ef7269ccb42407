// The consumer loop of kvx-collect (RunCollect).
#include <nats/nats.h>

#include <ostream>
#include <thread>

#include "core/codepage.h"
#include "platform/error.h"
#include "platform/file_sync.h"
#include "platform/file_system.h"
#include "tools/stream/collect_names.h"
#include "tools/stream/collect_tool.h"
#include "tools/stream/collector.h"

namespace kvx {
namespace {

// How long one fetch waits for messages: also how soon a stop is seen.
constexpr std::int64_t kFetchWaitMs = 500;

// Tallies of Collector::Store outcomes over the whole run; RunCollect prints them after a
// StreamError or KvxError too.
struct Counts {
  std::uint64_t written = 0;
  std::uint64_t already_there = 0;
  std::uint64_t distinct = 0;
};

// The durable consumer, made when missing: every message from the start,
// each acknowledged on its own.
void EnsureConsumer(jsCtx* js, const CollectOptions& o) {
  // The lookup's info is destroyed at once, since only the status matters: NATS_NOT_FOUND leads to
  // making the consumer, and any other failure is thrown.
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&info, js, o.stream.c_str(),
                                    o.durable.c_str(), nullptr, &code);
  jsConsumerInfo_Destroy(info);
  if (s == NATS_OK) return;
  if (s != NATS_NOT_FOUND) {
    throw StreamError("cannot look up consumer " + o.durable + " of stream " +
                      o.stream + ": " + StreamFailure(s, code));
  }
  jsConsumerConfig cfg;
  jsConsumerConfig_Init(&cfg);
  cfg.Durable = o.durable.c_str();
  cfg.AckPolicy = js_AckExplicit;
  cfg.DeliverPolicy = js_DeliverAll;
  // ack_wait counts milliseconds here and AckWait nanoseconds, so 30000 ms becomes 30000000000.
  cfg.AckWait = static_cast<int64_t>(o.ack_wait.count()) * 1000000;
  info = nullptr;
  s = js_AddConsumer(&info, js, o.stream.c_str(), &cfg, nullptr, &code);
  jsConsumerInfo_Destroy(info);
  if (s != NATS_OK) {
    throw StreamError("cannot make consumer " + o.durable + " of stream " +
                      o.stream + ": " + StreamFailure(s, code));
  }
}

class PullSubscription {
 public:
  // Binds to the stream's durable consumer, which Collect ensures before it builds this object; a
  // failure throws StreamError.
  PullSubscription(jsCtx* js, const CollectOptions& o) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = o.stream.c_str();
    so.Consumer = o.durable.c_str();
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = js_PullSubscribe(&sub_, js, nullptr, o.durable.c_str(),
                                          nullptr, &so, &code);
    if (s != NATS_OK) {
      throw StreamError("cannot consume " + o.durable + ": " +
                        StreamFailure(s, code));
    }
  }
  // Owns the subscription for the whole of Collect; copying is deleted so that it is destroyed
  // only once.
  ~PullSubscription() { natsSubscription_Destroy(sub_); }
  PullSubscription(const PullSubscription&) = delete;
  PullSubscription& operator=(const PullSubscription&) = delete;
  natsSubscription* get() { return sub_; }

 private:
  natsSubscription* sub_ = nullptr;
};

// A missing header and a failed lookup both give "", which CollectFileName treats as absent.
std::string HeaderOf(natsMsg* msg, const char* key) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) {
    return "";
  }
  return value;
}

// Returns 0 when the metadata cannot be read; if the headers are missing as well, the name becomes
// "stream-0.msg".
std::uint64_t StreamSequence(natsMsg* msg) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) return 0;
  const std::uint64_t seq = meta->Sequence.Stream;
  jsMsgMetaData_Destroy(meta);
  return seq;
}

// Writes every message of the batch (synced together with --sync), then
// acknowledges them. Throws KvxError before any acknowledgement when one
// cannot be written.
void StoreBatch(Collector& collector, FileSystem& files, natsMsgList& list,
                bool sync, Counts& counts) {
  // Without --sync there is no batch, and Store receives a null batch pointer.
  auto batch = sync ? files.NewSyncBatch() : nullptr;
  for (int i = 0; i < list.Count; ++i) {
    natsMsg* msg = list.Msgs[i];
    const std::string name =
        CollectFileName(HeaderOf(msg, "Kvx-Gateway"), HeaderOf(msg, "Kvx-File"),
                        HeaderOf(msg, "Kvx-Raw-File"), StreamSequence(msg));
    const std::string_view bytes(
        natsMsg_GetData(msg),
        static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    switch (collector.Store(name, bytes, batch.get()).outcome) {
      case CollectOutcome::kWritten:
        ++counts.written;
        break;
      case CollectOutcome::kAlreadyThere:
        ++counts.already_there;
        break;
      case CollectOutcome::kWrittenDistinct:
        ++counts.distinct;
        break;
    }
  }
  // The batch is committed before any message is acknowledged, so with --sync the whole batch is
  // synced first.
  if (batch) collector.Commit(*batch);
  // An acknowledgement lost on the way is a redelivery later, which finds
  // its file.
  for (int i = 0; i < list.Count; ++i) natsMsg_Ack(list.Msgs[i], nullptr);
}

void Collect(const CollectOptions& o, const std::atomic<bool>& stop,
             FileSystem& files, Collector& collector, Counts& counts,
             std::ostream& err) {
  StreamConnection connection(o.server);
  EnsureConsumer(connection.js(), o);
  PullSubscription sub(connection.js(), o);
  bool failing = false;
  // The stop flag is checked once per loop, so a stop is seen within about kFetchWaitMs plus the
  // time it takes to store one batch.
  while (!stop.load()) {
    natsMsgList list{nullptr, 0};
    jsErrCode code = static_cast<jsErrCode>(0);
    // Fetches up to o.batch messages, waiting at most kFetchWaitMs; NATS_TIMEOUT only means none
    // came, and the loop goes round again.
    const natsStatus s =
        natsSubscription_Fetch(&list, sub.get(), o.batch, kFetchWaitMs, &code);
    if (s == NATS_OK) {
      failing = false;
      try {
        // If storing throws, the list is destroyed here and the error goes on to RunCollect
        // without any acknowledgement, so the servers deliver those messages again.
        StoreBatch(collector, files, list, o.sync, counts);
      } catch (...) {
        natsMsgList_Destroy(&list);
        throw;
      }
    } else if (s != NATS_TIMEOUT) {
      // The cluster changes leader or the connection moves: try again,
      // telling the operator once per spell.
      if (!failing) {
        // failing is cleared by the next successful fetch, so a later spell of errors is reported
        // again.
        err << "kvx-collect: cannot fetch (trying again): "
            << StreamFailure(s, code) << std::endl;
      }
      failing = true;
      // A short pause between failed fetches keeps the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    natsMsgList_Destroy(&list);
  }
  // Flushes pending acknowledgements, waiting at most 2000 ms, before the connection goes.
  natsConnection_FlushTimeout(connection.connection(), 2000);
}

}  // namespace

int RunCollect(const CollectOptions& options, const std::atomic<bool>& stop,
               std::ostream& out, std::ostream& err) {
  PosixFileSystem files;
  // Checked before connecting, so a wrong directory fails without touching the stream.
  if (!files.DirectoryExists(options.dir)) {
    err << "kvx-collect: no directory " << Cp1252ToUtf8(options.dir) << '\n';
    return kCollectFailed;
  }
  Collector collector(files, options.dir, err, SyncFileAndDirectory);
  Counts counts;
  int status = 0;
  try {
    Collect(options, stop, files, collector, counts, err);
  } catch (const StreamError& e) {
    err << "kvx-collect: " << e.what() << '\n';
    status = kCollectFailed;
  } catch (const KvxError& e) {
    err << "kvx-collect: cannot store a message (left to the servers to "
           "deliver again): "
        << Cp1252ToUtf8(e.what()) << '\n';
    status = kCollectFailed;
  }
  // The counts are printed whatever the status, so the operator sees what was stored before a
  // failure.
  out << "kvx-collect: " << counts.written << " written, "
      << counts.already_there << " already there, " << counts.distinct
      << " under a distinct name\n";
  return status;
}

}  // namespace kvx
