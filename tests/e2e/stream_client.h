// The tests' own client of a JetStream cluster, over the NATS C client:
// makes streams, publishes messages with headers (as a gateway would), and
// reads back what a stream holds, its state and its leader. Independent of
// the program's code, so that it can judge it.
#ifndef KVX_TESTS_E2E_STREAM_CLIENT_H_
#define KVX_TESTS_E2E_STREAM_CLIENT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/loopback.h"

// The C client's handles, kept out of the tests' includes.
struct __natsConnection;
struct __jsCtx;

namespace kvx::e2e {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct StreamMessage {
  std::uint64_t sequence = 0;
  std::string subject;
  std::string payload;
  Headers headers;  // in the message's order; a repeated name repeats
  // The first value of `name`, "" when absent.
  std::string Header(const std::string& name) const;
};

struct StreamState {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
  int replicas = 0;    // of the configuration
  std::string leader;  // server name, "" without a cluster or a leader
};

struct PublishResult {
  bool ok = false;
  bool duplicate = false;  // the stream had the Nats-Msg-Id already
  std::uint64_t sequence = 0;
  std::string error;
};

struct StreamClientOptions {
  std::string urls;  // comma-separated
  std::string ca;    // PEM file; "": no TLS unless a URL says tls://
  std::string user;
  std::string password;
  milliseconds connect_timeout = kTimeout;
  std::string creds;  // a NATS credentials file; "": none
};

// One connection, used from one thread at a time.
class StreamClient {
 public:
  explicit StreamClient(const StreamClientOptions& options);
  // Without TLS or account.
  explicit StreamClient(const std::string& urls)
      : StreamClient(StreamClientOptions{urls, "", "", "", kTimeout, ""}) {}
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  bool connected() const { return js_ != nullptr; }
  // Why the connection failed ("" when it did not).
  const std::string& error() const { return error_; }

  // Makes a file stream `name` over `subjects` with `replicas`, trying again
  // while the cluster elects (until `timeout`). True when it exists.
  bool CreateStream(const std::string& name,
                    const std::vector<std::string>& subjects, int replicas,
                    milliseconds timeout = kTimeout);
  std::optional<StreamState> State(const std::string& name);
  // Waits until the stream has a leader: its name, "" on time-out.
  std::string WaitForLeader(const std::string& name,
                            milliseconds timeout = kTimeout);

  // Publishes with headers and waits for the stream's acknowledgement.
  PublishResult Publish(const std::string& subject, const std::string& payload,
                        const Headers& headers = {});
  // The same, tried again while the cluster changes leader or the
  // connection moves to another server, until `timeout`. Give the message a
  // Nats-Msg-Id, so that an attempt whose acknowledgement was lost is not
  // stored twice.
  PublishResult PublishRetrying(const std::string& subject,
                                const std::string& payload,
                                const Headers& headers = {},
                                milliseconds timeout = kTimeout);

  // Every message the stream holds now, in sequence order.
  std::vector<StreamMessage> ReadAll(const std::string& name);

 private:
  __natsConnection* connection_ = nullptr;
  __jsCtx* js_ = nullptr;
  std::string error_;
};

}  // namespace kvx::e2e

#endif  // KVX_TESTS_E2E_STREAM_CLIENT_H_
