// A new connection's stages before its first frame byte.
#ifndef KVX_SERVER_CONNECTION_OPENING_H_
#define KVX_SERVER_CONNECTION_OPENING_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "server/client_stream.h"
#include "server/completion_inbox.h"
#include "server/connection.h"
#include "server/connection_counts.h"
#include "server/connection_manager.h"
#include "server/connection_services.h"
#include "server/deadlines.h"

namespace kvx {

class TlsClientStream;

// The stages a connection may pass before its first frame byte: the PROXY
// header of a load balancer (ProxyProtocol), the admission of the client
// it names, and the TLS handshake (TLSCertificate), each within its
// deadline. Once done it hands the client's stream over to a Connection,
// which serves the frames; a connection refused on the way is closed with
// its warning entry.
//
// DESIGN: the header is read through the plain stream exactly up to its
// end, so that nothing after it is taken (and it is never traced); the
// handshake takes the socket over into a TLS stream. Runs on the thread of
// its socket's io_context and keeps itself alive through its pending
// handlers; the manager holds it until it hands over or closes. Internal to
// the connection server.
class ConnectionOpening final
    : public std::enable_shared_from_this<ConnectionOpening>,
      public ManagedConnection {
 public:
  // `client`: the peer as accepted, with the place admitted for it (the
  // balancer's while the header is awaited). `services` and `inbox` (that
  // of the socket's thread) must outlive it.
  ConnectionOpening(std::unique_ptr<PlainClientStream> stream,
                    ConnectionClient client, ConnectionCounts counts,
                    const ConnectionServices& services, CompletionInbox& inbox);
  ConnectionOpening(const ConnectionOpening&) = delete;
  ConnectionOpening& operator=(const ConnectionOpening&) = delete;

  // Starts the first stage. Call once.
  void Start();
  void Close() override;

 private:
  void Begin();
  void WaitForHeader();
  std::size_t HeaderBytesWanted() const;
  void ReadHeader(const std::error_code& ec);
  void ReceiveHeader(std::string_view bytes);
  void RefuseHeader(const EntryKind& kind, const std::string& text);
  void StartHandshake();
  void DriveHandshake();
  void RefuseHandshake(const std::string& reason);
  void Late();
  void HandOver();
  void Shutdown();

  const ConnectionServices& services_;
  CompletionInbox& inbox_;
  std::unique_ptr<ClientStream> stream_;  // plain, then TLS
  TlsClientStream* tls_ = nullptr;        // stream_ while handshaking
  ConnectionClient client_;
  ConnectionCounts counts_;
  std::string header_;  // the PROXY header read so far
  // A balancer's own check (a LOCAL header): traced at its first byte only.
  bool local_check_ = false;
  Deadlines::Handle deadline_;  // of the header, then of the handshake
  bool closed_ = false;         // refused, closed or handed over
};

}  // namespace kvx

#endif  // KVX_SERVER_CONNECTION_OPENING_H_
