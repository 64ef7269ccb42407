// A connection's clear text through TLS.
#ifndef KVX_SERVER_TLS_CLIENT_STREAM_H_
#define KVX_SERVER_TLS_CLIENT_STREAM_H_

#include <memory>

#include "platform/tls_session.h"
#include "server/client_stream.h"

namespace kvx {

// The TLS session over the socket it takes over, driven by its owner: first
// Handshake until kDone, then the reads and writes of the frame path.
// Throws KvxError when the session cannot be made (out of memory).
class TlsClientStream final : public ClientStream {
 public:
  TlsClientStream(ConnectionSocket socket,
                  std::shared_ptr<asio::ssl::context> context);

  // One step of the server's handshake: kDone, a wait, or kFailed.
  Io Handshake() { return Convert(session_.Handshake()); }

  bool HasPending() const override { return session_.HasPending(); }
  Io Read(char* buffer, std::size_t size, std::size_t& n) override;
  Io Write(std::string_view bytes, std::size_t& n) override {
    return Convert(session_.Write(bytes, n));
  }
  std::string Error() const override { return session_.Error(); }

 private:
  static Io Convert(TlsSession::Io io);

  // After socket_, whose descriptor it uses.
  TlsSession session_;
};

}  // namespace kvx

#endif  // KVX_SERVER_TLS_CLIENT_STREAM_H_
