// The HTTP endpoint over real loopback sockets.
#include "observability/http_endpoint.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace kvx {
namespace {

// Runs `io` until its work is done or `ms` have passed; then cancels what
// is still pending on `socket`. False when the time ran out.
bool RunWithin(asio::io_context& io, asio::ip::tcp::socket& socket, int ms) {
  // restart() is needed because an earlier run left the context stopped. run_for returns when the
  // work is done, which leaves stopped() true, or when the time is up.
  io.restart();
  io.run_for(std::chrono::milliseconds(ms));
  if (io.stopped()) return true;
  // Cancelling makes the pending operation finish with an error. The second run lets its handler
  // run, so no handler is left referring to the caller's locals after return.
  std::error_code ignored;
  socket.cancel(ignored);
  io.restart();
  io.run();
  return false;
}

// Connects `socket` to `to` within `ms` (a server whose listen queue is full
// would otherwise keep the connect waiting for minutes); throws otherwise.
void ConnectWithin(asio::io_context& io, asio::ip::tcp::socket& socket,
                   const asio::ip::tcp::endpoint& to, int ms) {
  std::error_code result;
  // The handler writes through the reference to result. result is read only after RunWithin has
  // run the context, so by then the handler has run.
  socket.async_connect(to, [&](const std::error_code& ec) { result = ec; });
  // On time-out the cancelled connect's own error is replaced by timed_out, so the thrown error
  // names the real cause.
  if (!RunWithin(io, socket, ms)) result = asio::error::timed_out;
  if (result) throw std::system_error(result);
}

// One request on a fresh connection; the whole response, up to the close,
// or what came within `patience_ms`.
std::string Request(std::uint16_t port, const std::string& method,
                    const std::string& target,
                    const std::string& address = "127.0.0.1",
                    int patience_ms = 10000) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const asio::ip::address to = asio::ip::make_address(address);
  // The socket is opened in the address's family, so ::1 is reachable as well as 127.0.0.1.
  socket.open(to.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
  ConnectWithin(io, socket, {to, port}, patience_ms);
  // Connection: close makes the server close after its response, and that close is what ends the
  // read below with the full text.
  const std::string request = method + " " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n";
  // The write is synchronous; only the connect and the read are bounded in time.
  asio::write(socket, asio::buffer(request));
  std::string response;
  // Reading into a dynamic buffer goes on until an error, normally end of file at the close. The
  // error is ignored because the caller checks whatever text arrived.
  asio::async_read(socket, asio::dynamic_buffer(response),
                   [](const std::error_code&, std::size_t) {});
  RunWithin(io, socket, patience_ms);
  return response;
}

class HttpEndpointTest : public ::testing::Test {
 protected:
  // The three pages are given in order. The cases below show they answer /metrics, /health and /
  // in that order. Only the first counts its calls.
  HttpEndpointTest()
      : endpoint_(
            HttpPages{[this] {
                        ++calls_;
                        return HttpReply{200, "text/plain", "metrics body"};
                      },
                      [] {
                        return HttpReply{503, "application/json", "{}"};
                      },
                      [] {
                        return HttpReply{200, "text/html", "<p>page</p>"};
                      }}) {
    // Port 0 lets the system choose a free port, and Port() then reports the one in use.
    endpoint_.Start("127.0.0.1", 0);
    port_ = endpoint_.Port();
  }

  // Declared before endpoint_, so it is built before the endpoint whose callback uses it and
  // destroyed after it.
  std::atomic<int> calls_{0};
  HttpEndpoint endpoint_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpEndpointTest, ServesThePagesToGetOnly) {
  ASSERT_TRUE(endpoint_.Active());
  ASSERT_NE(port_, 0);
  struct Case {
    const char* method;
    const char* target;
    const char* status_line;
    const char* body;
  };
  // Only exact targets match. A query string is ignored, a trailing slash or any other path gives
  // 404, and a method other than GET gives 405 with an Allow header.
  const Case kCases[] = {
      {"GET", "/metrics", "HTTP/1.1 200 OK", "metrics body"},
      {"GET", "/metrics?x=1", "HTTP/1.1 200 OK", "metrics body"},
      {"GET", "/health", "HTTP/1.1 503 Service Unavailable", "{}"},
      {"GET", "/", "HTTP/1.1 200 OK", "<p>page</p>"},
      {"GET", "/metrics/", "HTTP/1.1 404 Not Found", "Not found\n"},
      {"GET", "/index.html", "HTTP/1.1 404 Not Found", "Not found\n"},
      {"POST", "/metrics", "HTTP/1.1 405 Method Not Allowed",
       "Method not allowed\n"},
      {"DELETE", "/", "HTTP/1.1 405 Method Not Allowed",
       "Method not allowed\n"},
  };
  for (const Case& c : kCases) {
    const std::string response = Request(port_, c.method, c.target);
    const std::string where = std::string(c.method) + " " + c.target;
    // rfind at position 0 checks that the response starts with the status line.
    EXPECT_EQ(response.rfind(c.status_line, 0), 0u) << where << response;
    const std::size_t head_end = response.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << where;
    // The body is everything after the blank line that ends the head.
    EXPECT_EQ(response.substr(head_end + 4), c.body) << where;
    if (std::string(c.method) != "GET") {
      EXPECT_NE(response.find("Allow: GET\r\n"), std::string::npos) << where;
    }
  }
  // Two, because two cases are GET /metrics, with and without a query. The 404 and 405 cases never
  // call the page.
  EXPECT_EQ(calls_, 2) << "only GET /metrics made the metrics page";
}

TEST_F(HttpEndpointTest, RefusesATakenPortOrABadAddressAndStops) {
  HttpEndpoint other(HttpPages{});
  // The fixture already listens on port_, so a second bind to it must fail.
  EXPECT_THROW(other.Start("127.0.0.1", port_), KvxError);
  EXPECT_FALSE(other.Active());
  // Start takes only a numeric IP address: a host name, or an address with a port appended, is
  // refused.
  EXPECT_THROW(other.Start("localhost", 0), KvxError);
  EXPECT_THROW(other.Start("127.0.0.1:80", 0), KvxError);
  EXPECT_FALSE(other.Active());
  // The second Stop must neither throw nor change the outcome.
  endpoint_.Stop();
  endpoint_.Stop();
  EXPECT_FALSE(endpoint_.Active());
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  // connect with an error_code does not throw; a refused connection sets ec instead.
  socket.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
  EXPECT_TRUE(ec) << "nothing listens once stopped";
}

// Fifty clients that never finish their request line hold no thread: a
// probe's /health is answered at once.
TEST_F(HttpEndpointTest, AnswersHealthWhileFiftyClientsHoldSlowRequests) {
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> slow;
  for (int i = 0; i < 50; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->open(asio::ip::tcp::v4());
    s->bind({asio::ip::make_address("127.0.0.2"), 0});
    ConnectWithin(io, *s, {asio::ip::make_address("127.0.0.1"), port_}, 2000);
    // No line end follows, so each request line stays unfinished and the server is left waiting
    // for the rest.
    asio::write(*s, asio::buffer(std::string("GET /hea")));
    slow.push_back(std::move(s));
  }
  // The probe waits at most one second instead of the default ten, and the answer must be the
  // health page's 503.
  const std::string response =
      Request(port_, "GET", "/health", "127.0.0.1", 1000);
  EXPECT_EQ(response.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u)
      << response;
}

// The endpoint listens on an IPv6 address as well.
TEST_F(HttpEndpointTest, ServesOnAnIpv6Address) {
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io);
    std::error_code ec;
    // The acceptor on ::1 only tests whether this host has an IPv6 loopback. The inner scope
    // closes it before the endpoint starts.
    probe.open(asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  // Only the metrics page is given; the health and index pages are left empty.
  HttpEndpoint v6(HttpPages{[] {
                              return HttpReply{200, "text/plain", "six"};
                            },
                            {},
                            {}});
  v6.Start("::1", 0);
  ASSERT_TRUE(v6.Active());
  const std::string response = Request(v6.Port(), "GET", "/metrics", "::1");
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK", 0), 0u) << response;
  EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), "six");
}

}  // namespace
}  // namespace kvx
