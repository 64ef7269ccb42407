// Helpers shared by the connection's sources: readiness waits at their exact
// size. Internal to the connection.
#ifndef KVX_SERVER_CONNECTION_TLS_H_
#define KVX_SERVER_CONNECTION_TLS_H_

#include <asio/bind_allocator.hpp>
#include <memory>
#include <system_error>
#include <type_traits>

#include "platform/tls_session.h"
#include "server/connection.h"

namespace kvx {

// Plain heap memory at the exact size for an operation that stays pending
// for as long as a connection is idle; asio's default (std::allocator)
// would take a block recycled from the thread, often a larger one.
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <typename U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

// Calls `Then()(connection, ec)` once the socket is ready for `type` (or
// the wait fails); the connection stays alive until then. `Then` is a
// lambda without captures: the pending wait, which an idle connection
// always has, holds nothing but the connection.
template <typename Then>
void Connection::AwaitSocket(ConnectionSocket::wait_type type, Then) {
  static_assert(std::is_empty_v<Then>, "a lambda without captures");
  socket_.async_wait(type, asio::bind_allocator(ExactAllocator<void>(),
                                                [self = shared_from_this()](
                                                    const std::error_code& ec) {
                                                  Then()(*self, ec);
                                                }));
}

}  // namespace kvx

#endif  // KVX_SERVER_CONNECTION_TLS_H_
