// What a connection's frame path reads and writes: the client's clear text,
// over plain TCP or through TLS.
#ifndef KVX_SERVER_CLIENT_STREAM_H_
#define KVX_SERVER_CLIENT_STREAM_H_

#include <array>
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

// One socket read takes at most this many bytes.
inline constexpr std::size_t kReadSize = 32768;

// The read array of the calling thread: reads go there, so that an idle
// connection holds no read buffer of its own.
inline std::array<char, kReadSize>& ThreadReadArray() {
  thread_local std::array<char, kReadSize> buffer;
  return buffer;
}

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

  // Reads once the socket is readable (at once when clear text waits in the
  // stream), waiting as the stream asks, into the calling thread's read
  // array of kReadSize bytes; then `Then()(*owner, io, bytes, error)`:
  // kDone with the bytes, kEnd, or kFailed with what failed. Nothing after
  // the socket was closed. At most one read is outstanding: a call while
  // one is does nothing. `Then` is a lambda without captures: the pending
  // wait, which an idle connection always has, holds only its owner and
  // this stream, which the owner keeps.
  template <typename Owner, typename Then>
  void ReadWhenReady(std::shared_ptr<Owner> owner, Then);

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
  template <typename Owner, typename Then>
  void AwaitRead(ConnectionSocket::wait_type type,
                 std::shared_ptr<Owner> owner);
  template <typename Owner, typename Then>
  void ReadNow(std::shared_ptr<Owner> owner, const std::error_code& ec);

  bool read_waiting_ = false;
};

template <typename Owner, typename Then>
void ClientStream::ReadWhenReady(std::shared_ptr<Owner> owner, Then) {
  static_assert(std::is_empty_v<Then>, "a lambda without captures");
  if (std::exchange(read_waiting_, true)) return;
  if (HasPending()) {
    asio::post(socket_.get_executor(), [this, owner = std::move(owner)] {
      ReadNow<Owner, Then>(owner, std::error_code());
    });
  } else {
    AwaitRead<Owner, Then>(ConnectionSocket::wait_read, std::move(owner));
  }
}

template <typename Owner, typename Then>
void ClientStream::AwaitRead(ConnectionSocket::wait_type type,
                             std::shared_ptr<Owner> owner) {
  socket_.async_wait(
      type, asio::bind_allocator(
                ExactAllocator<void>(),
                [this, owner = std::move(owner)](const std::error_code& ec) {
                  ReadNow<Owner, Then>(owner, ec);
                }));
}

template <typename Owner, typename Then>
void ClientStream::ReadNow(std::shared_ptr<Owner> owner,
                           const std::error_code& ec) {
  read_waiting_ = false;
  // A closed socket's descriptor may belong to another connection by now.
  if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
  std::array<char, kReadSize>& buffer = ThreadReadArray();
  std::size_t n = 0;
  const Io io = ec ? Io::kFailed : Read(buffer.data(), buffer.size(), n);
  if (io == Io::kWantRead || io == Io::kWantWrite) {
    // TLS may have a message of its own to send before it reads.
    read_waiting_ = true;
    AwaitRead<Owner, Then>(io == Io::kWantRead ? ConnectionSocket::wait_read
                                               : ConnectionSocket::wait_write,
                           std::move(owner));
    return;
  }
  Then()(*owner, io, std::string_view(buffer.data(), n),
         io != Io::kFailed ? std::string()
         : ec              ? SocketErrorMessage(ec)
                           : Error());
}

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
