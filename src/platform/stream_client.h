// A client of the replicated message stream the gateway feeds: publishes
// messages and waits for the stream's acknowledgements.
#ifndef KVX_PLATFORM_STREAM_CLIENT_H_
#define KVX_PLATFORM_STREAM_CLIENT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvx {

// One message: its subject, its headers in order and its payload. `id` is
// also sent as the header that lets the stream drop a message it holds.
struct StreamMessage {
  std::string subject;
  std::string id;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;
};

// How to reach the stream's servers.
struct StreamConnectOptions {
  std::vector<std::string> urls;  // nats:// or tls://, user:password@ kept
  std::string ca_file;            // PEM; set: servers must present a chain
  std::string credentials_file;   // a credentials file (JWT and seed)
  std::string name;               // the connection's name at the servers
  int timeout_ms = 2000;          // connecting and each request
};

// The stream that holds a subject, as the servers report it.
struct StreamLookup {
  bool found = false;
  std::string name;
  int replicas = 0;
};

// The outcome of publishing a batch: the first `acknowledged` messages are
// held by the stream (duplicates included); the rest are not, and `error`
// says why.
struct PublishResult {
  std::size_t acknowledged = 0;
  std::string error;
};

// Thread-safety: one thread at a time.
class StreamClient {
 public:
  virtual ~StreamClient() = default;
  // Connects to any of the servers; throws KvxError with a text for the
  // operator (no server reachable, certificate refused, authorization).
  virtual void Connect() = 0;
  virtual bool Connected() const = 0;
  // The stream whose subjects hold `subject`. Throws KvxError.
  virtual StreamLookup LookUp(const std::string& subject) = 0;
  // Sends the messages in order without waiting for each, then waits up to
  // `timeout_ms` for their acknowledgements. The messages are the caller's
  // (kept for a retry), not copied for the call. Never throws.
  virtual PublishResult Publish(const std::vector<const StreamMessage*>& batch,
                                int timeout_ms) = 0;
};

// The host name (gethostname); "" when it cannot be read.
std::string LocalHostName();

// The client over the NATS C library (JetStream).
std::unique_ptr<StreamClient> MakeNatsStreamClient(
    StreamConnectOptions options);

}  // namespace kvx

#endif  // KVX_PLATFORM_STREAM_CLIENT_H_
