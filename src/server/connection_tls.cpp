// A connection's clear text over TLS: its reads and writes through the
// TLS session, which drives the non-blocking socket itself.
#include "server/connection_tls.h"

#include "core/event_log.h"
#include "server/connection.h"

namespace kvx {
namespace {

constexpr std::string_view kDataReceiverPrefix = "Data ontvanger: ";
constexpr std::string_view kReceiverPrefix = "Ontvanger: ";

}  // namespace

// One read of clear text from the TLS session; the session may first need
// the socket readable, or writable (a message of its own to send).
void Connection::ReadTls(char* buffer, std::size_t size) {
  std::size_t n = 0;
  switch (tls_->Read(buffer, size, n)) {
    case TlsSession::Io::kDone:
      Receive(n == 0 ? std::error_code(asio::error::eof) : std::error_code(),
              std::string_view(buffer, n));
      return;
    case TlsSession::Io::kWantRead:
      WaitReadable();
      return;
    case TlsSession::Io::kWantWrite:
      read_pending_ = true;
      AwaitSocket(ConnectionSocket::wait_write,
                  [](Connection& c, const std::error_code& ec) {
                    c.ReadAvailable(ec);
                  });
      return;
    case TlsSession::Io::kFailed:
      break;
  }
  services_.events.WriteEventLog(
      std::string(kDataReceiverPrefix) + tls_->Error(), EventType::kError);
  Shutdown();
}

// Hands the rest of the write in flight to the TLS session until it is all
// out or the socket is full.
void Connection::WriteTls() {
  if (closed_) return;
  for (;;) {
    std::size_t n = 0;
    const TlsSession::Io io =
        tls_->Write(std::string_view(in_flight_).substr(tls_written_), n);
    tls_written_ += n;
    if (io == TlsSession::Io::kDone) {
      if (tls_written_ < in_flight_.size()) continue;
      Written(std::error_code());
      return;
    }
    if (io == TlsSession::Io::kFailed) break;
    AwaitSocket(io == TlsSession::Io::kWantRead ? ConnectionSocket::wait_read
                                                : ConnectionSocket::wait_write,
                [](Connection& c, const std::error_code& ec) {
                  if (ec) {
                    c.Written(ec);
                  } else {
                    c.WriteTls();
                  }
                });
    return;
  }
  services_.events.WriteEventLog(std::string(kReceiverPrefix) + tls_->Error(),
                                 EventType::kError);
  Shutdown();
}

}  // namespace kvx
