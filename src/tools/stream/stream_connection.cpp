/*
 * Builds a NATS connection and JetStream context from StreamServerOptions, and parses the
 * connection options the tools share. MakeOptions turns the options into client settings.
 * StreamConnection connects with those settings and then opens JetStream. Each failure becomes a
 * StreamError whose text StreamFailure composes, and server URLs put into messages here pass
 * through RedactedUrl.
 */
#include "tools/stream/stream_connection.h"

#include <nats/nats.h>

#include "tools/arguments.h"

namespace kvx {
namespace {

void Check(natsStatus s, const std::string& what) {
  if (s != NATS_OK) throw StreamError(what + ": " + StreamFailure(s));
}

natsOptions* MakeOptions(const StreamServerOptions& o) {
  natsOptions* opts = nullptr;
  Check(natsOptions_Create(&opts), "cannot make the connection options");
  std::vector<const char*> urls;
  for (const auto& url : o.servers) urls.push_back(url.c_str());
  natsStatus s =
      natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, o.timeout.count());
  // Reconnect attempts are unlimited (-1), spaced 250 ms apart, so the connection keeps following
  // the cluster instead of giving up.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
  // Giving a CA file requires TLS for the connection, whatever the scheme of the URLs.
  if (s == NATS_OK && !o.ca.empty()) {
    s = natsOptions_SetSecure(opts, true);
    if (s == NATS_OK) {
      s = natsOptions_LoadCATrustedCertificates(opts, o.ca.c_str());
      // The options are destroyed before Check throws, since the caller never receives them.
      if (s != NATS_OK) {
        natsOptions_Destroy(opts);
        Check(s, "cannot read the CA file " + o.ca);
      }
    }
  }
  if (s == NATS_OK && !o.creds.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(opts, o.creds.c_str(), nullptr);
  }
  // A failure from any earlier step in the chain reaches this point, because each later step runs
  // only while s is NATS_OK.
  if (s != NATS_OK) {
    natsOptions_Destroy(opts);
    Check(s, "cannot set the connection options");
  }
  return opts;
}

}  // namespace

std::string RedactedUrl(std::string_view url) {
  const auto scheme = url.find("://");
  const auto at = url.find('@');
  if (scheme == std::string_view::npos || at == std::string_view::npos ||
      at < scheme) {
    return std::string(url);
  }
  const auto colon = url.find(':', scheme + 3);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" +
         std::string(url.substr(at));
}

std::vector<std::string> ParseServerList(std::string_view text) {
  std::vector<std::string> urls;
  std::string current;
  // An empty `current` is ignored, so runs of separators such as ", " yield no empty URL. The
  // clear after the move leaves `current` in a known empty state.
  auto end_url = [&] {
    if (current.empty()) return;
    if (!current.starts_with("nats://") && !current.starts_with("tls://")) {
      throw UsageError("option --server: not a nats:// or tls:// URL: " +
                       RedactedUrl(current));
    }
    urls.push_back(std::move(current));
    current.clear();
  };
  for (char c : text) {
    // Commas, spaces, tabs and newlines all separate URLs, so "a,b c" gives two URLs.
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      end_url();
    } else {
      current += c;
    }
  }
  end_url();
  if (urls.empty()) throw UsageError("option --server: no URL");
  return urls;
}

bool TakeServerOption(ArgumentReader& reader, const std::string& name,
                      StreamServerOptions& options) {
  if (name == "-s" || name == "--server") {
    options.servers = ParseServerList(reader.Value(name));
  } else if (name == "--ca") {
    options.ca = reader.Value(name);
  } else if (name == "--creds") {
    options.creds = reader.Value(name);
  } else if (name == "-t" || name == "--timeout") {
    options.timeout = ParseSeconds(reader.Value(name), name);
  } else {
    return false;
  }
  return true;
}

std::string StreamFailure(int status, int js_error_code) {
  std::string text = natsStatus_GetText(static_cast<natsStatus>(status));
  const char* last = nats_GetLastError(nullptr);
  // The client's last error text is added only when it is non-empty and differs from the status
  // text, so the same words are not printed twice.
  if (last != nullptr && *last != '\0' && text != last) {
    text += std::string(" (") + last + ")";
  }
  if (js_error_code != 0) {
    text += ", JetStream error " + std::to_string(js_error_code);
  }
  return text;
}

StreamConnection::StreamConnection(const StreamServerOptions& options) {
  natsOptions* opts = MakeOptions(options);
  natsStatus s = natsConnection_Connect(&connection_, opts);
  // The options are destroyed whether or not the connect succeeded, before Check may throw.
  natsOptions_Destroy(opts);
  std::string servers;
  for (const auto& url : options.servers) {
    servers += (servers.empty() ? "" : ",") + RedactedUrl(url);
  }
  Check(s, "cannot connect to " + servers);
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = options.timeout.count();
  s = natsConnection_JetStream(&js_, connection_, &js_options);
  // A destructor does not run when its constructor throws, so the connection is destroyed by hand
  // before the exception leaves.
  if (s != NATS_OK) {
    natsConnection_Destroy(connection_);
    connection_ = nullptr;
    Check(s, "cannot use JetStream");
  }
}

StreamConnection::~StreamConnection() {
  // The JetStream context is destroyed before the connection it was made from.
  jsCtx_Destroy(js_);
  natsConnection_Destroy(connection_);
}

}  // namespace kvx
