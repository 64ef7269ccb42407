/*
 * Loopback networking helpers for the tests: a free TCP port picker, a holder that keeps a port
 * bound, a blocking TCP client, and a receiver on UDP port 54200. Every TCP address is built by
 * Loopback for 127.0.0.1. Problems show up as gtest failures or as empty or false results.
 * TcpClient keeps its one descriptor in fd_, set by Connect and cleared by Close, so the other
 * methods check fd_ >= 0 or their system call fails.
 */
#include "e2e/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kvx::e2e {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(std::uint16_t port) {
  // Port 0 lets bind choose a port; both port and address are stored in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

// Below the kernel's ephemeral range (32768 and up by default), so that no
// outgoing connection of a test's programs (a NATS route, a client) takes
// the port between this look and the bind of the program it is meant for;
// each call starts past the previous one, so that ports picked one after
// the other before any is bound differ.
std::uint16_t FreeTcpPort() {
  // The probed ports run from 20000 to 31999. With pid 12345, next starts at 345, so the first
  // port tried is 20345; starting from the pid spreads test processes that run at the same time
  // over different ports.
  constexpr int kFirst = 20000;
  constexpr int kCount = 12000;
  static std::atomic<int> next{static_cast<int>(::getpid() % kCount)};
  for (int tries = 0; tries < kCount; ++tries) {
    // fetch_add shares the counter safely across threads, and the modulo wraps it back into the
    // range.
    const auto port =
        static_cast<std::uint16_t>(kFirst + next.fetch_add(1) % kCount);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // 0 means no port was found; it is also returned after all kCount ports have been tried.
    if (fd < 0) return 0;
    sockaddr_in addr = Loopback(port);
    // The probe socket is closed right after bind, so the port is only reported as free, not held.
    const bool bound =
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return 0;
}

// PortHolder

PortHolder::PortHolder() {
  // Binding port 0 and reading the result back with getsockname keeps a port chosen by the kernel
  // bound and listening until Release.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (fd_ < 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot hold a loopback port: " << std::strerror(errno);
    // Release closes a partly set-up socket, and port_ keeps its initial value.
    Release();
    return;
  }
  port_ = ntohs(addr.sin_port);
}

void PortHolder::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// TcpClient

TcpClient::TcpClient(std::uint16_t port, milliseconds timeout) {
  Connect(port, nullptr, timeout);
}

TcpClient::TcpClient(std::uint16_t port, const std::string& from,
                     milliseconds timeout) {
  sockaddr_in local = Loopback(0);
  // inet_pton returns 1 only for a valid dotted IPv4 address; on failure no connection is tried.
  if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1) {
    ADD_FAILURE() << "not an IPv4 address: " << from;
    return;
  }
  Connect(port, &local, timeout);
}

// Each attempt uses a fresh socket, because a socket whose connect failed is not reused, and
// retrying covers a server that is not listening yet. Binding `local` first chooses the source
// address the server sees. On time-out fd_ ends at -1.
void TcpClient::Connect(std::uint16_t port, const sockaddr_in* local,
                        milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const sockaddr_in addr = Loopback(port);
  for (;;) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = local == nullptr ||
                       ::bind(fd_, reinterpret_cast<const sockaddr*>(local),
                              sizeof *local) == 0;
    if (bound && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr),
                           sizeof addr) == 0) {
      const int on = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return;
    }
    Close();
    // The deadline is checked after each attempt, so even a zero timeout makes one attempt.
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(kPollInterval);
  }
}

TcpClient::~TcpClient() { Close(); }

void TcpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TcpClient::ShutdownSending() {
  return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0;
}

void TcpClient::Reset() {
  if (fd_ < 0) return;
  // SO_LINGER on with a zero time makes close send a RST instead of a normal FIN.
  const linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  Close();
}

std::string TcpClient::PeerId() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return "";
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Keeps reading until recv returns 0 (peer closed) or fails with anything but EINTR, and returns
// true in that case. It returns false on time-out or when there is no socket, and appends what
// arrives to `received` when that is given.
bool TcpClient::WaitForClose(milliseconds timeout, std::string* received) {
  const auto deadline = Clock::now() + timeout;
  while (fd_ >= 0) {
    // The remaining time is recomputed on each pass, so retries after EINTR do not stretch the
    // overall wait.
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    if (received) received->append(buffer, static_cast<std::size_t>(got));
  }
  return false;
}

bool TcpClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE, which would end the test process;
    // send fails with EPIPE instead and this returns false.
    const ssize_t n =
        ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The result may be shorter than n on time-out, peer close or error, so callers compare what came
// back.
std::string TcpClient::ReadExactly(std::size_t n, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string data;
  while (data.size() < n && fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t got =
        ::recv(fd_, buffer, std::min(sizeof buffer, n - data.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // closed by the peer, or an error
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

// UdpReceiver

UdpReceiver::UdpReceiver() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(54200);
  // INADDR_ANY rather than loopback, so datagrams sent to any local address, broadcasts included,
  // reach this socket.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot bind UDP port 54200: " << std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

UdpReceiver::~UdpReceiver() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns one datagram per call; the 64 KiB buffer holds any UDP payload, so none is cut short. It
// returns nullopt on time-out, on error or without a socket.
std::optional<std::string> UdpReceiver::Receive(milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace kvx::e2e
