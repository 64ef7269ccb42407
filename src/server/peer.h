// How a connection's peer is named: in the counts and entries by its
// address, in the traffic log by its address and port.
#ifndef KVX_SERVER_PEER_H_
#define KVX_SERVER_PEER_H_

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

namespace kvx {

// The key of a client address in counts and entries: IPv4 in dotted form
// (also for an IPv4-mapped IPv6 address), IPv6 in its canonical form.
std::string ClientKey(const asio::ip::address& address);

// "IP:port" of an endpoint, the address as the system writes it; the id of
// a connection in the traffic log.
std::string PeerText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace kvx

#endif  // KVX_SERVER_PEER_H_
