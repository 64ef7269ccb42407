// The operator tools' connection to the stream's servers (kvx-stream,
// kvx-collect), over the NATS C client: server URLs, the CA that signed the
// servers' certificates and a credentials file.
#ifndef KVX_TOOLS_STREAM_STREAM_CONNECTION_H_
#define KVX_TOOLS_STREAM_STREAM_CONNECTION_H_

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The C client's handles, kept out of the includes of callers.
struct __natsConnection;
struct __jsCtx;

namespace kvx {

struct StreamServerOptions {
  // nats:// or tls:// URLs, user and password in a URL allowed.
  std::vector<std::string> servers{"nats://127.0.0.1:4222"};
  std::string ca;     // PEM file; given: TLS, the servers verified by it
  std::string creds;  // a NATS credentials file
  std::chrono::milliseconds timeout{5000};  // connect, and each request
};

// The list of --server: URLs separated by commas or blanks. Throws
// UsageError when it holds none or a URL is not nats:// or tls://.
std::vector<std::string> ParseServerList(std::string_view text);

class ArgumentReader;

// Reads the option `name` just taken when it is one of the connection's
// (--server, --ca, --creds, --timeout) into `options`; false otherwise.
// Throws UsageError.
bool TakeServerOption(ArgumentReader& reader, const std::string& name,
                      StreamServerOptions& options);

// `url` with the password of "user:password@" replaced by "***", for
// messages.
std::string RedactedUrl(std::string_view url);

// A failure talking to the servers; the message says what failed and why.
class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a C client status and JetStream error code, with the client's
// own last error text.
std::string StreamFailure(int status, int js_error_code = 0);

// One connection that follows the cluster (reconnects for ever). Owned by
// one tool; the C client runs its own threads behind it.
class StreamConnection {
 public:
  // Connects to any of the servers. Throws StreamError.
  explicit StreamConnection(const StreamServerOptions& options);
  ~StreamConnection();
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  __natsConnection* connection() { return connection_; }
  __jsCtx* js() { return js_; }

 private:
  __natsConnection* connection_ = nullptr;
  __jsCtx* js_ = nullptr;
};

}  // namespace kvx

#endif  // KVX_TOOLS_STREAM_STREAM_CONNECTION_H_
