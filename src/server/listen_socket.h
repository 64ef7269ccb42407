// The listening socket of the connection server, and the options of the
// sockets it accepts. Internal to the connection server.
#ifndef KVX_SERVER_LISTEN_SOCKET_H_
#define KVX_SERVER_LISTEN_SOCKET_H_

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/client_stream.h"

namespace kvx {

// The endpoint of a binding: `address` as IPv4 text (empty: every address)
// and `port`. Throws KvxError with the bind-failure entry text when the
// address is no IPv4 address.
asio::ip::tcp::endpoint ListenEndpoint(const std::string& address,
                                       std::uint16_t port);

// Opens `acceptor` on `endpoint` (reusing the address; an IPv6 address for
// IPv6 only), binds it and listens with the system's largest backlog:
// terminals reconnecting together after a network blip or a failover must
// not wait for SYN retransmits. Throws KvxError with the bind-failure entry
// text (`address_text` as configured, and the system's cause).
void OpenListening(asio::ip::tcp::acceptor& acceptor,
                   std::string_view address_text,
                   const asio::ip::tcp::endpoint& endpoint);

// Sets the options of an accepted socket: keepalive ends the connection of
// a peer that vanished, and every reply, one whole write, goes out at once,
// also while an earlier reply of a pipelining client still waits for its
// acknowledgement. A socket that refuses them is still served.
void PrepareAccepted(ConnectionSocket& socket);

}  // namespace kvx

#endif  // KVX_SERVER_LISTEN_SOCKET_H_
