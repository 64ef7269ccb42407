/*
 * Implements the plain-TCP ClientStream: non-blocking reads and writes are mapped onto Io
 * outcomes. A would-block result becomes the readiness to wait for, and any other error is stored
 * and later reported by Error(). It also formats socket errors as text.
 */
#include "server/client_stream.h"

#include "platform/error.h"

namespace kvx {

std::string SocketErrorMessage(const std::error_code& ec) {
  // A system error gets its number plus the system's own text. Other categories, such as asio's
  // end-of-file, keep their std::error_code message.
  if (ec.category() == asio::error::get_system_category()) {
    return "Socket Error # " + std::to_string(ec.value()) + "\r\n" +
           SystemErrorText(ec.value());
  }
  return ec.message();
}

PlainClientStream::PlainClientStream(ConnectionSocket socket)
    : ClientStream(std::move(socket)) {
  // Reads and writes only follow readiness; one that finds nothing after
  // all must not block the thread.
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
}

ClientStream::Io PlainClientStream::Read(char* buffer, std::size_t size,
                                         std::size_t& n) {
  std::error_code ec;
  n = socket_.read_some(asio::buffer(buffer, size), ec);
  // The client closed its side; `n` stays 0 and is not reported as an error.
  if (ec == asio::error::eof) return Io::kEnd;
  return ec ? Outcome(ec, Io::kWantRead) : Io::kDone;
}

ClientStream::Io PlainClientStream::Write(std::string_view bytes,
                                          std::size_t& n) {
  std::error_code ec;
  n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  return ec ? Outcome(ec, Io::kWantWrite) : Io::kDone;
}

ClientStream::Io PlainClientStream::Outcome(const std::error_code& ec,
                                            Io waiting) {
  // Both codes are checked because a platform may report either for a socket that is not ready.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    return waiting;
  }
  // Kept so that Error() can describe the failure after kFailed is returned.
  error_ = ec;
  return Io::kFailed;
}

}  // namespace kvx
