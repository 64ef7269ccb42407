#include "observability/http_endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <asio/ip/address.hpp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "observability/observability_texts.h"
#include "platform/error.h"

namespace kvx {
namespace {

// DESIGN: one thread of the library's own waits for every HTTP connection
// at once (epoll) and answers each request as soon as its head is complete,
// so a client that sends its request slowly, or never finishes it, holds
// only a descriptor, never a thread: a load balancer's /health probe is
// answered whatever other clients do. Each address may hold at most
// kPerAddress connections and all together kConnections; a connection that
// sends nothing for kIdleSeconds is closed.
constexpr unsigned int kPerAddress = 64;
constexpr unsigned int kConnections = 512;
constexpr unsigned int kIdleSeconds = 10;

}  // namespace

// The embedded server's complaints: kept while it starts (they tell why it
// could not), dropped afterwards. Its thread may log at any time.
struct HttpEndpoint::ErrorLog {
  std::mutex mutex;
  bool keeping = false;
  std::string text;

  static void Log(void* cls, const char* format, va_list args) {
    auto* log = static_cast<ErrorLog*>(cls);
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::scoped_lock lock(log->mutex);
    if (!log->keeping) return;
    std::string& text = log->text;
    if (!text.empty()) text += "; ";
    text += line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '.')) {
      text.pop_back();
    }
  }
  // Starts keeping (true) or stops and hands out what was kept.
  std::string Keep(bool keep) {
    std::scoped_lock lock(mutex);
    keeping = keep;
    return std::exchange(text, {});
  }
};

namespace {

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url,
                  const char* method, const char* /*version*/,
                  const char* /*upload_data*/, std::size_t* /*upload_size*/,
                  void** /*request*/) {
  const auto* endpoint = static_cast<const HttpEndpoint*>(cls);
  HttpReply reply;
  try {
    reply = endpoint->Handle(method ? method : "", url ? url : "");
  } catch (const std::exception&) {
    reply = HttpReply{500, "text/plain; charset=utf-8", "Internal error\n"};
  }
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", reply.content_type.c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (reply.status == 405) MHD_add_response_header(response, "Allow", "GET");
  MHD_add_response_header(response, "Connection", "close");
  const MHD_Result queued = MHD_queue_response(
      connection, static_cast<unsigned int>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

// The listening address as a socket address. Throws for a text that is not
// an address.
struct ListenAddress {
  sockaddr_storage storage{};
  bool v6 = false;
};

ListenAddress MakeListenAddress(const std::string& address,
                                std::uint16_t port) {
  std::error_code ec;
  const asio::ip::address a = asio::ip::make_address(address, ec);
  if (ec) throw KvxError(NotAnIpAddressText(address));
  ListenAddress out;
  if (a.is_v6()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
    in6->sin6_scope_id = a.to_v6().scope_id();
    out.v6 = true;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(&in4->sin_addr, bytes.data(), bytes.size());
  }
  return out;
}

std::string Shown(const std::string& address, std::uint16_t port, bool v6) {
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

HttpEndpoint::HttpEndpoint(HttpPages pages)
    : pages_(std::move(pages)), errors_(std::make_unique<ErrorLog>()) {}

HttpEndpoint::~HttpEndpoint() { Stop(); }

void HttpEndpoint::Start(const std::string& address, std::uint16_t port) {
  if (daemon_) return;
  const ListenAddress where = MakeListenAddress(address, port);
  errors_->Keep(true);
  unsigned int flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG;
  if (where.v6) flags |= MHD_USE_IPv6;
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, port, nullptr, nullptr, &Answer, this, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<const sockaddr*>(&where.storage),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddress,
      MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleSeconds, MHD_OPTION_EXTERNAL_LOGGER, &ErrorLog::Log, errors_.get(),
      MHD_OPTION_END);
  const std::string errors = errors_->Keep(false);
  if (!daemon) {
    throw KvxError(CannotListenText(Shown(address, port, where.v6), errors));
  }
  daemon_ = daemon;
}

void HttpEndpoint::Stop() {
  if (!daemon_) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

std::uint16_t HttpEndpoint::Port() const {
  if (!daemon_) return 0;
  const MHD_DaemonInfo* info =
      MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  return info ? info->port : 0;
}

HttpReply HttpEndpoint::Handle(std::string_view method,
                               std::string_view path) const {
  return Route(method, path, pages_);
}

}  // namespace kvx
