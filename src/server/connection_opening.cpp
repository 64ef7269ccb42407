#include "server/connection_opening.h"

#include <algorithm>
#include <array>

#include "core/settings.h"
#include "observability/metrics.h"
#include "platform/tls_context.h"
#include "server/admission.h"
#include "server/peer.h"
#include "server/proxy_header.h"
#include "server/server_texts.h"
#include "server/tls_client_stream.h"

namespace kvx {
namespace {

// A client that has not finished its TLS handshake by then is closed.
constexpr std::uint32_t kHandshakeDeadlineSeconds = 10;

// The largest PROXY header: the version 2 fixed part and its longest tail.
constexpr std::size_t kProxyHeaderLimit = kProxyV2FixedLength + 65535;

}  // namespace

ConnectionOpening::ConnectionOpening(std::unique_ptr<PlainClientStream> stream,
                                     ConnectionClient client,
                                     ConnectionCounts counts,
                                     const ConnectionServices& services,
                                     CompletionInbox& inbox)
    : services_(services),
      inbox_(inbox),
      stream_(std::move(stream)),
      client_(std::move(client)),
      counts_(std::move(counts)) {}

void ConnectionOpening::Start() {
  asio::post(inbox_.executor(), [self = shared_from_this()] { self->Begin(); });
}

void ConnectionOpening::Close() {
  asio::post(inbox_.executor(),
             [self = shared_from_this()] { self->Shutdown(); });
}

void ConnectionOpening::Begin() {
  if (closed_) return;
  if (!services_.settings.FProxyProtocol) {
    StartHandshake();
    return;
  }
  services_.deadlines.Arm(
      deadline_,
      static_cast<std::uint32_t>(kProxyHeaderDeadline.count()) * 1000,
      weak_from_this(), inbox_.executor(),
      [](ConnectionOpening& o) { o.Late(); });
  WaitForHeader();
}

void ConnectionOpening::WaitForHeader() {
  stream_->AwaitSocket(ConnectionSocket::wait_read, shared_from_this(),
                       [](ConnectionOpening& o, const std::error_code& ec) {
                         o.ReadHeader(ec);
                       });
}

// How many bytes the next read of the header may take: never more than the
// header can still hold, so that the first byte after it stays in the
// socket for the TLS handshake or the receive buffer.
std::size_t ConnectionOpening::HeaderBytesWanted() const {
  const std::size_t have = header_.size();
  // A version 1 line ends at its CR LF, which only a byte-wise read finds
  // without passing it.
  if (have == 0 || header_.front() == 'P') return 1;
  if (have < kProxyV2FixedLength) return kProxyV2FixedLength - have;
  const std::size_t tail = (static_cast<unsigned char>(header_[14]) << 8) |
                           static_cast<unsigned char>(header_[15]);
  const std::size_t total = kProxyV2FixedLength + tail;
  return total > have ? total - have : 1;
}

void ConnectionOpening::ReadHeader(const std::error_code& ec) {
  if (closed_ || ec == asio::error::operation_aborted) return;
  // The header's length comes from the client: never more than the array
  // holds, whatever it announces (a longer header takes more reads).
  std::array<char, kReadSize>& read_buffer = ThreadReadArray();
  std::size_t n = 0;
  const ClientStream::Io io =
      ec ? ClientStream::Io::kFailed
         : stream_->Read(read_buffer.data(),
                         std::min(HeaderBytesWanted(), kReadSize), n);
  if (io == ClientStream::Io::kWantRead) {
    WaitForHeader();
  } else if (io == ClientStream::Io::kDone) {
    ReceiveHeader(std::string_view(read_buffer.data(), n));
  } else {
    // The connection ended before its header did: no header at all.
    RefuseHeader(kProxyHeaderLate,
                 ProxyHeaderLateText(client_.id, kProxyHeaderDeadline.count()));
  }
}

void ConnectionOpening::ReceiveHeader(std::string_view bytes) {
  header_.append(bytes);
  const ProxyHeader header = ParseProxyHeader(header_);
  if (header.parse == ProxyHeader::Parse::kBad ||
      (header.parse == ProxyHeader::Parse::kNeedMore &&
       header_.size() >= kProxyHeaderLimit)) {
    RefuseHeader(kProxyHeaderInvalid,
                 ProxyHeaderRefusedText(client_.id, header.reason));
    return;
  }
  if (header.parse == ProxyHeader::Parse::kNeedMore) {
    WaitForHeader();
    return;
  }
  services_.deadlines.Cancel(deadline_);
  std::string().swap(header_);
  if (header.keep_peer) {
    local_check_ = true;
  } else {
    client_.address = header.source.address();
    client_.id = PeerText(header.source);
  }
  // Behind a balancer the allow-list and the limits apply to the client the
  // header names, not to the balancer.
  if (!AdmitClient(services_, *client_.guards, client_.address, client_.slot)) {
    Shutdown();
    return;
  }
  StartHandshake();
}

void ConnectionOpening::RefuseHeader(const EntryKind& kind,
                                     const std::string& text) {
  services_.metrics.refused_proxy_header.Add();
  WarnRefused(services_, client_.address, kind,
              [&text](const std::string&, std::uint64_t) { return text; });
  Shutdown();
}

// The plain stream hands its socket over to a TLS stream.
void ConnectionOpening::StartHandshake() {
  const auto& tls = client_.guards->tls;
  if (!tls) {
    HandOver();
    return;
  }
  try {
    auto stream = std::make_unique<TlsClientStream>(
        static_cast<PlainClientStream&>(*stream_).TakeSocket(), tls->Current());
    tls_ = stream.get();
    stream_ = std::move(stream);
  } catch (const std::exception& e) {
    RefuseHandshake(e.what());
    return;
  }
  services_.deadlines.Arm(deadline_, kHandshakeDeadlineSeconds * 1000,
                          weak_from_this(), inbox_.executor(),
                          [](ConnectionOpening& o) { o.Late(); });
  DriveHandshake();
}

// One step of the handshake, then a wait for the socket as the session
// asks, until it is done or fails.
void ConnectionOpening::DriveHandshake() {
  if (closed_) return;
  const ClientStream::Io io = tls_->Handshake();
  if (io == ClientStream::Io::kDone) {
    HandOver();
  } else if (io == ClientStream::Io::kWantRead ||
             io == ClientStream::Io::kWantWrite) {
    stream_->AwaitSocket(
        io == ClientStream::Io::kWantRead ? ConnectionSocket::wait_read
                                          : ConnectionSocket::wait_write,
        shared_from_this(),
        [](ConnectionOpening& o, const std::error_code& ec) {
          if (o.closed_ || ec == asio::error::operation_aborted) {
            return;
          }
          if (ec) {
            o.RefuseHandshake(ec.message());
          } else {
            o.DriveHandshake();
          }
        });
  } else {
    RefuseHandshake(stream_->Error());
  }
}

void ConnectionOpening::RefuseHandshake(const std::string& reason) {
  services_.metrics.refused_handshake.Add();
  WarnRefused(services_, client_.address, kHandshakeFailed,
              [&](const std::string& key, std::uint64_t held_back) {
                return HandshakeFailedText(key, reason, held_back);
              });
  Shutdown();
}

// The header or the handshake took too long.
void ConnectionOpening::Late() {
  if (closed_ || !services_.deadlines.Passed(deadline_)) return;
  deadline_ = Deadlines::Handle();
  if (tls_) {
    RefuseHandshake(HandshakeLateReason(kHandshakeDeadlineSeconds));
  } else {
    RefuseHeader(kProxyHeaderLate,
                 ProxyHeaderLateText(client_.id, kProxyHeaderDeadline.count()));
  }
}

// The first frame byte may come now. A balancer's own check is traced only
// once it sends a byte, so that its checks every second leave no trace.
void ConnectionOpening::HandOver() {
  closed_ = true;
  services_.deadlines.Cancel(deadline_);
  auto connection =
      std::make_shared<Connection>(std::move(stream_), std::move(client_),
                                   std::move(counts_), services_, inbox_);
  if (!services_.manager.Replace(shared_from_this(), connection)) {
    connection->Close();  // the server stops
    return;
  }
  connection->Start(!local_check_);
}

void ConnectionOpening::Shutdown() {
  if (closed_) return;
  closed_ = true;
  services_.deadlines.Cancel(deadline_);
  std::error_code ignored;
  stream_->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_->socket().close(ignored);
  counts_.Closed();
  services_.manager.Remove(shared_from_this());
}

}  // namespace kvx
