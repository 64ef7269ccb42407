// The stream client over the NATS C library: JetStream publishes with
// asynchronous acknowledgements.
#include <nats/nats.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/stream_client.h"

namespace kvx {
namespace {

// Appends the library's last error text to the status text, but only when it is non-empty and adds
// something different.
std::string StatusText(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  const char* last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0' && text != last) {
    text += std::string(": ") + last;
  }
  return text;
}

// The acknowledgements of the batch being published, by message identity.
// The library calls back on its own thread.
struct AckBoard {
  Mutex mutex;
  std::map<std::string, std::size_t> index GUARDED_BY(mutex);
  std::vector<int> state GUARDED_BY(mutex);  // 0 waiting, 1 held, 2 refused
  std::string error GUARDED_BY(mutex);
};

// Matches the acknowledgement to its message by the Nats-Msg-Id header. An id missing from the
// index, for example after Publish cleared it, changes nothing. The message is destroyed in every
// case.
void OnAck(jsCtx* /*js*/, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae,
           void* closure) {
  auto* board = static_cast<AckBoard*>(closure);
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
    MutexLock lock(board->mutex);
    const auto found = board->index.find(id);
    if (found != board->index.end()) {
      // A non-null pub-ack marks the message held (1); otherwise it is refused (2). Only the first
      // refusal's text is kept.
      board->state[found->second] = pa != nullptr ? 1 : 2;
      if (pa == nullptr && pae != nullptr && board->error.empty()) {
        board->error = pae->ErrText != nullptr && *pae->ErrText != '\0'
                           ? pae->ErrText
                           : natsStatus_GetText(pae->Err);
      }
    }
  }
  natsMsg_Destroy(msg);
}

class NatsStreamClient final : public StreamClient {
 public:
  explicit NatsStreamClient(StreamConnectOptions options)
      : options_(std::move(options)) {}
  ~NatsStreamClient() override { Close(); }

  void Connect() override;
  bool Connected() const override {
    return nc_ != nullptr && js_ != nullptr &&
           natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
  }
  StreamLookup LookUp(const std::string& subject) override;
  PublishResult Publish(const std::vector<const StreamMessage*>& batch,
                        int timeout_ms) override;

 private:
  void Close();
  natsOptions* MakeOptions();
  void OpenContext();

  const StreamConnectOptions options_;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  AckBoard board_;
};

natsOptions* NatsStreamClient::MakeOptions() {
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) {
    throw KvxError("Stream client: " + StatusText(NATS_NO_MEMORY));
  }
  std::vector<const char*> urls;
  bool tls = !options_.ca_file.empty();
  for (const std::string& url : options_.urls) {
    urls.push_back(url.c_str());
    if (url.starts_with("tls://")) tls = true;
  }
  natsStatus s =
      natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, options_.name.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, options_.timeout_ms);
  // -1 means reconnect without limit, 250 ms apart, buffering up to 64 << 20 = 67,108,864 bytes of
  // publishes while disconnected.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts, 64 << 20);
  if (s == NATS_OK && tls) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && !options_.ca_file.empty()) {
    s = natsOptions_LoadCATrustedCertificates(opts, options_.ca_file.c_str());
  }
  if (s == NATS_OK && !options_.credentials_file.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(
        opts, options_.credentials_file.c_str(), nullptr);
  }
  if (s != NATS_OK) {
    natsOptions_Destroy(opts);
    throw KvxError("Stream client options: " + StatusText(s));
  }
  return opts;
}

void NatsStreamClient::Connect() {
  // Closing first means that calling Connect again drops the old context and connection instead of
  // leaking them.
  Close();
  natsOptions* opts = MakeOptions();
  const natsStatus s = natsConnection_Connect(&nc_, opts);
  // The options are destroyed right after the connect attempt, whether it succeeds or fails.
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    // nc_ is reset so that Connected, LookUp and Publish all treat the client as unconnected after
    // a failure.
    nc_ = nullptr;
    throw KvxError(StatusText(s));
  }
  OpenContext();
}

void NatsStreamClient::OpenContext() {
  // Replacing the context discards whatever async publishes the old one still had pending.
  if (js_ != nullptr) jsCtx_Destroy(js_);
  js_ = nullptr;
  jsOptions jo;
  jsOptions_Init(&jo);
  // Every acknowledgement of this context lands in board_, with up to 4096 publishes outstanding.
  jo.Wait = options_.timeout_ms;
  jo.PublishAsync.AckHandler = OnAck;
  jo.PublishAsync.AckHandlerClosure = &board_;
  jo.PublishAsync.MaxPending = 4096;
  const natsStatus s = natsConnection_JetStream(&js_, nc_, &jo);
  if (s != NATS_OK) {
    js_ = nullptr;
    throw KvxError("JetStream: " + StatusText(s));
  }
}

void NatsStreamClient::Close() {
  if (js_ != nullptr) jsCtx_Destroy(js_);
  js_ = nullptr;
  if (nc_ != nullptr) natsConnection_Destroy(nc_);
  nc_ = nullptr;
}

// The servers' list of streams filtered by subject, then the first one's
// configuration.
StreamLookup NatsStreamClient::LookUp(const std::string& subject) {
  if (nc_ == nullptr) throw KvxError("not connected");
  const std::string request = "{\"subject\":\"" + subject + "\"}";
  natsMsg* reply = nullptr;
  natsStatus s =
      natsConnection_RequestString(&reply, nc_, "$JS.API.STREAM.NAMES",
                                   request.c_str(), options_.timeout_ms);
  if (s != NATS_OK) throw KvxError(StatusText(s));
  const std::string body(
      natsMsg_GetData(reply),
      static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  StreamLookup found;
  // Takes the first name from a reply such as {"streams":["ORDERS"]}. 12 is the length of
  // "streams":[" including its quotes, so start points at O and end at the closing quote.
  const std::size_t list = body.find("\"streams\":[\"");
  // With no list, a reply carrying "error" throws with the whole body. Any other reply returns
  // found == false.
  if (list == std::string::npos) {
    if (body.find("\"error\"") != std::string::npos) {
      throw KvxError("JetStream: " + body);
    }
    return found;
  }
  const std::size_t start = list + 12;
  const std::size_t end = body.find('"', start);
  found.found = true;
  found.name = body.substr(start, end - start);
  jsStreamInfo* info = nullptr;
  jsErrCode code{};
  s = js_GetStreamInfo(&info, js_, found.name.c_str(), nullptr, &code);
  if (s != NATS_OK) throw KvxError(StatusText(s));
  // The replica count comes from the first matching stream's configuration.
  found.replicas = static_cast<int>(info->Config->Replicas);
  jsStreamInfo_Destroy(info);
  return found;
}

PublishResult NatsStreamClient::Publish(
    const std::vector<const StreamMessage*>& batch, int timeout_ms) {
  PublishResult result;
  // Both the connection and the context are required, since a failed OpenContext leaves js_ null.
  if (nc_ == nullptr || js_ == nullptr) {
    result.error = "not connected";
    return result;
  }
  {
    // The board is reset before anything is sent, so each acknowledgement can find its message's
    // position. If two messages share an id, only the later position is indexed.
    MutexLock lock(board_.mutex);
    board_.index.clear();
    board_.state.assign(batch.size(), 0);
    board_.error.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      board_.index[batch[i]->id] = i;
    }
  }
  std::string send_error;
  for (const StreamMessage* message : batch) {
    const StreamMessage& m = *message;
    natsMsg* msg = nullptr;
    natsStatus s =
        natsMsg_Create(&msg, m.subject.c_str(), nullptr, m.payload.data(),
                       static_cast<int>(m.payload.size()));
    // Headers are set only while every step so far succeeded; the first failure skips the rest and
    // the publish.
    for (const auto& [name, value] : m.headers) {
      if (s == NATS_OK) s = natsMsgHeader_Set(msg, name.c_str(), value.c_str());
    }
    if (s == NATS_OK) s = js_PublishMsgAsync(js_, &msg, nullptr);
    natsMsg_Destroy(msg);
    // The first failing send stops the batch, so the messages after it are never sent and stay
    // unacknowledged.
    if (s != NATS_OK) {
      send_error = StatusText(s);
      break;
    }
  }
  // Sent now: the library's writer would wait a millisecond for more to
  // send, a millisecond per batch. The server answers the flush after the
  // publishes before it.
  if (send_error.empty()) natsConnection_FlushTimeout(nc_, timeout_ms);
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = timeout_ms;
  // Waits up to timeout_ms for the outstanding acknowledgements; its status is used only when no
  // better reason exists.
  const natsStatus waited = js_PublishAsyncComplete(js_, &po);
  {
    MutexLock lock(board_.mutex);
    // Only the leading run of held messages counts. With states 1, 1, 2, 1 the result is
    // acknowledged == 2 plus an error.
    while (result.acknowledged < batch.size() &&
           board_.state[result.acknowledged] == 1) {
      ++result.acknowledged;
    }
    if (result.acknowledged < batch.size()) {
      // The reason is chosen in this order: the server's refusal text, the send failure, the wait
      // status, and finally "no acknowledgement".
      result.error = !board_.error.empty() ? board_.error
                     : !send_error.empty() ? send_error
                     : waited != NATS_OK   ? StatusText(waited)
                                           : "no acknowledgement";
    }
    // Clearing the index makes late acknowledgements for this batch do nothing in OnAck.
    board_.index.clear();
  }
  // Publishes still outstanding are given up with their context: the retry
  // sends them again under the same identity.
  if (!result.error.empty()) {
    try {
      // A failed reopen is swallowed. js_ then stays null, so the next Publish reports "not
      // connected".
      OpenContext();
    } catch (const KvxError&) {
    }
  }
  return result;
}

}  // namespace

std::string LocalHostName() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps a final zero, so the name stays terminated even
  // when truncated. A failure gives an empty text.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::unique_ptr<StreamClient> MakeNatsStreamClient(
    StreamConnectOptions options) {
  return std::make_unique<NatsStreamClient>(std::move(options));
}

}  // namespace kvx
