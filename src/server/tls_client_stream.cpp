/*
 * Adapts a TLS session over a connection's socket to the ClientStream interface. Each call
 * forwards to the session and maps its result codes onto ClientStream's, so the owner can drive
 * the handshake, reads and writes one step at a time.
 */
#include "server/tls_client_stream.h"

namespace kvx {

TlsClientStream::TlsClientStream(ConnectionSocket socket,
                                 std::shared_ptr<asio::ssl::context> context)
    : ClientStream(std::move(socket)),
      session_(std::move(context), socket_.native_handle()) {}

ClientStream::Io TlsClientStream::Read(char* buffer, std::size_t size,
                                       std::size_t& n) {
  // A completed read that yields zero bytes is reported as kEnd, not kDone, so the caller never
  // sees a successful empty read.
  const Io io = Convert(session_.Read(buffer, size, n));
  return io == Io::kDone && n == 0 ? Io::kEnd : io;
}

ClientStream::Io TlsClientStream::Convert(TlsSession::Io io) {
  // kFailed, and any value outside the four listed, falls through to the return below and becomes
  // kFailed.
  switch (io) {
    case TlsSession::Io::kDone:
      return Io::kDone;
    case TlsSession::Io::kWantRead:
      return Io::kWantRead;
    case TlsSession::Io::kWantWrite:
      return Io::kWantWrite;
    case TlsSession::Io::kFailed:
      break;
  }
  return Io::kFailed;
}

}  // namespace kvx
