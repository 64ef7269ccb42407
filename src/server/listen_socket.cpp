/*
 * Turns the configured address text into an IPv4 endpoint, opens, binds and starts the listening
 * acceptor, and sets the options of each accepted socket.
 */
#include "server/listen_socket.h"

#include <system_error>

#include "platform/error.h"
#include "platform/socket_options.h"
#include "server/server_texts.h"

namespace kvx {

using tcp = asio::ip::tcp;

tcp::endpoint ListenEndpoint(const std::string& address, std::uint16_t port) {
  asio::ip::address_v4 v4;  // 0.0.0.0 for an empty text
  if (!address.empty()) {
    std::error_code ec;
    v4 = asio::ip::make_address_v4(address, ec);
    // Text that is not an IPv4 address, such as "::1", fails here, before any socket is opened.
    if (ec) throw KvxError(BindFailureText(address, port, kNotIpv4Cause));
  }
  return tcp::endpoint(v4, port);
}

void OpenListening(tcp::acceptor& acceptor, std::string_view address_text,
                   const tcp::endpoint& endpoint) {
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only while ec is clear, so the first failure skips the remaining steps and is
  // reported once below.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6()) {
    acceptor.set_option(asio::ip::v6_only(true), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // An address already in use gets the fixed bind-failure text, without the address or the cause.
  if (ec == asio::error::address_in_use) {
    throw KvxError(std::string(kBindFailureText));
  }
  if (ec) {
    throw KvxError(BindFailureText(address_text, endpoint.port(),
                                   SystemErrorText(ec.value())));
  }
}

void PrepareAccepted(ConnectionSocket& socket) {
  EnableKeepAlive(socket.native_handle());
  std::error_code ignored;
  // A refused option is dropped, and the connection is still served.
  socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace kvx
