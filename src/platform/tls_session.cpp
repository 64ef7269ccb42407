/*
 * Wraps one OpenSSL connection object bound to the socket and set to the server's accept state.
 * Each call clears the error queue, makes one OpenSSL call and turns the result into an Io value
 * through Outcome, which stores the failure text in error_.
 */
#include "platform/tls_session.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <cerrno>
#include <climits>

#include "platform/error.h"
#include "platform/platform_texts.h"
#include "platform/tls_context.h"

namespace kvx {

void TlsSession::SslFree::operator()(::ssl_st* ssl) const { SSL_free(ssl); }

TlsSession::TlsSession(std::shared_ptr<asio::ssl::context> context, int fd)
    : context_(std::move(context)), ssl_(SSL_new(context_->native_handle())) {
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd) != 1) {
    throw KvxError(std::string(kTlsSessionNotMade) + OpenSslErrors());
  }
  // Record buffers only while a record is in them; replies of any length
  // written in parts from a buffer that may move between the calls; a
  // client that closes without close_notify ends its input as with a FIN.
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS |
                               SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_accept_state(ssl_.get());
}

TlsSession::~TlsSession() = default;

TlsSession::Io TlsSession::Handshake() {
  ERR_clear_error();
  return Outcome(SSL_do_handshake(ssl_.get()));
}

TlsSession::Io TlsSession::Read(char* buffer, std::size_t size,
                                std::size_t& n) {
  n = 0;
  ERR_clear_error();
  // SSL_read takes an int length; a larger buffer is only partly filled and the caller reads
  // again.
  const int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int result = SSL_read(ssl_.get(), buffer, want);
  if (result > 0) {
    n = static_cast<std::size_t>(result);
    return Io::kDone;
  }
  // A clean close_notify counts as kDone with n left at 0, the same end of input as a socket
  // closed without one.
  if (SSL_get_error(ssl_.get(), result) == SSL_ERROR_ZERO_RETURN) {
    return Io::kDone;  // the end of the client's input
  }
  return Outcome(result);
}

bool TlsSession::HasPending() const { return SSL_has_pending(ssl_.get()); }

TlsSession::Io TlsSession::Write(std::string_view bytes, std::size_t& n) {
  n = 0;
  // An empty write finishes at once, without calling OpenSSL.
  if (bytes.empty()) return Io::kDone;
  ERR_clear_error();
  const int want =
      bytes.size() > INT_MAX ? INT_MAX : static_cast<int>(bytes.size());
  const int result = SSL_write(ssl_.get(), bytes.data(), want);
  if (result > 0) {
    n = static_cast<std::size_t>(result);
    return Io::kDone;
  }
  return Outcome(result);
}

TlsSession::Io TlsSession::Outcome(int result) {
  // errno is saved first, because SSL_get_error and OpenSslErrors may change it.
  const int saved_errno = errno;
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_NONE:
      return Io::kDone;
    case SSL_ERROR_WANT_READ:
      return Io::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::kWantWrite;
    case SSL_ERROR_SYSCALL:
      error_ = OpenSslErrors();
      if (error_.empty() && saved_errno != 0) {
        error_ = SystemErrorText(saved_errno);
      }
      // A system-call failure with no OpenSSL reason and no errno is reported as the peer having
      // closed the connection.
      if (error_.empty()) error_ = kTlsPeerClosed;
      return Io::kFailed;
    default:
      error_ = OpenSslErrors();
      if (error_.empty()) error_ = kTlsFailed;
      return Io::kFailed;
  }
}

}  // namespace kvx
