// What a connection's frame path reads and writes: the client's clear text,
// over plain TCP or through TLS.
#ifndef KVX_SERVER_CLIENT_STREAM_H_
#define KVX_SERVER_CLIENT_STREAM_H_

#include <asio.hpp>
#include <asio/bind_allocator.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kvx {

// A connection's socket runs on its thread's io_context; the concrete
// executor keeps it and its pending operations small.
using ConnectionSocket =
    asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// "Socket Error # <n>" CR LF and the system's description for a system
// error; the error's own message otherwise.
std::string SocketErrorMessage(const std::error_code& ec);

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

// DESIGN: non-blocking calls on a non-blocking socket, as redis's
// ConnectionType hides plain and TLS sockets: a read or write that cannot
// go on says which readiness of the socket it waits for, and its owner
// waits (AwaitSocket) and calls again. The stream owns the socket. The
// connection's opening stages read the PROXY header through the plain
// stream and then hand its socket over to a TLS stream (TlsClientStream);
// the frame path only ever sees this interface. Not thread-safe: one
// owner, one thread.
class ClientStream {
 public:
  enum class Io {
    kDone,       // Read: `n` bytes (n > 0); Write: `n` bytes went out
    kEnd,        // Read: the client ended its input
    kWantRead,   // call again once the socket is readable
    kWantWrite,  // call again once the socket is writable
    kFailed,     // the connection is broken; see Error()
  };

  explicit ClientStream(ConnectionSocket socket) : socket_(std::move(socket)) {}
  virtual ~ClientStream() = default;
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  ConnectionSocket& socket() { return socket_; }

  // At most one wait for a read is outstanding: false when one is already;
  // otherwise notes the one the caller starts.
  bool StartReadWait() { return !std::exchange(read_waiting_, true); }
  void ReadWaitDone() { read_waiting_ = false; }

  // Clear text the stream holds already: the socket may not become readable
  // again for it, so a read must come without waiting.
  virtual bool HasPending() const = 0;
  // Reads up to `size` bytes into `buffer`.
  virtual Io Read(char* buffer, std::size_t size, std::size_t& n) = 0;
  // Writes some of `bytes`; `n` tells how many went out.
  virtual Io Write(std::string_view bytes, std::size_t& n) = 0;
  // What broke the stream, after kFailed.
  virtual std::string Error() const = 0;

  // Calls `Then()(*owner, ec)` once the socket is ready for `type` (or the
  // wait fails); `owner` stays alive until then. `Then` is a lambda without
  // captures: the pending wait, which an idle connection always has, holds
  // nothing but its owner.
  template <typename Owner, typename Then>
  void AwaitSocket(ConnectionSocket::wait_type type,
                   std::shared_ptr<Owner> owner, Then) {
    static_assert(std::is_empty_v<Then>, "a lambda without captures");
    socket_.async_wait(
        type, asio::bind_allocator(
                  ExactAllocator<void>(),
                  [owner = std::move(owner)](const std::error_code& ec) {
                    Then()(*owner, ec);
                  }));
  }

 protected:
  ConnectionSocket socket_;

 private:
  bool read_waiting_ = false;
};

// Clear text straight over the socket.
class PlainClientStream final : public ClientStream {
 public:
  // Puts `socket` into non-blocking mode.
  explicit PlainClientStream(ConnectionSocket socket);

  bool HasPending() const override { return false; }
  Io Read(char* buffer, std::size_t size, std::size_t& n) override;
  Io Write(std::string_view bytes, std::size_t& n) override;
  std::string Error() const override { return SocketErrorMessage(error_); }

  // Gives the socket up to a stream that replaces this one (TLS).
  ConnectionSocket TakeSocket() { return std::move(socket_); }

 private:
  // kFailed, or `waiting` when the socket would block.
  Io Outcome(const std::error_code& ec, Io waiting);

  std::error_code error_;
};

}  // namespace kvx

#endif  // KVX_SERVER_CLIENT_STREAM_H_
