// The server side of one TLS connection, driven by its owner over a
// non-blocking socket: OpenSSL reads and writes the descriptor itself, and
// the owner waits for readiness when a call asks for it.
#ifndef KVX_PLATFORM_TLS_SESSION_H_
#define KVX_PLATFORM_TLS_SESSION_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct ssl_st;

namespace asio::ssl {
class context;
}

namespace kvx {

// DESIGN: no buffer of its own and none of asio's stream layer. An idle
// connection holds only OpenSSL's session state: the context is set to
// release its record buffers whenever they are empty
// (SSL_MODE_RELEASE_BUFFERS), so a TLS connection that waits costs a few
// KiB, where a stream layer with its own record buffers keeps about 90 KiB.
// Clear text is read straight into the caller's buffer. Not thread-safe:
// one owner, one thread; the socket must outlive the session.
class TlsSession {
 public:
  // What a call needs before it can go on.
  enum class Io {
    kDone,       // finished (Read: bytes or the end of input, see `n`)
    kWantRead,   // call again once the socket is readable
    kWantWrite,  // call again once the socket is writable
    kFailed,     // the connection is broken; see Error()
  };

  // A session on `fd` with `context`, which it keeps alive. Throws KvxError
  // when OpenSSL cannot make one (out of memory).
  TlsSession(std::shared_ptr<asio::ssl::context> context, int fd);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // The server's handshake, step by step.
  Io Handshake();
  // Reads up to `size` bytes of clear text into `buffer`. kDone with `n`
  // bytes, or with `n` 0 at the end of the client's input (a close_notify,
  // or a connection closed without one, as a clear-text client does with
  // its FIN).
  Io Read(char* buffer, std::size_t size, std::size_t& n);
  // True when clear text already decrypted waits to be read: the socket may
  // then not become readable again for it.
  bool HasPending() const;
  // Writes some of `bytes`; `n` tells how many went out (also with
  // kWantWrite after a part).
  Io Write(std::string_view bytes, std::size_t& n);
  // What broke the session: OpenSSL's error texts or the system's.
  const std::string& Error() const { return error_; }

 private:
  Io Outcome(int result);

  std::shared_ptr<asio::ssl::context> context_;
  struct SslFree {
    void operator()(::ssl_st* ssl) const;
  };
  std::unique_ptr<::ssl_st, SslFree> ssl_;
  std::string error_;
};

}  // namespace kvx

#endif  // KVX_PLATFORM_TLS_SESSION_H_
