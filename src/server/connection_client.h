// Whom one accepted connection serves. Internal to the connection server.
#ifndef KVX_SERVER_CONNECTION_CLIENT_H_
#define KVX_SERVER_CONNECTION_CLIENT_H_

#include <asio/ip/address.hpp>
#include <memory>
#include <string>

#include "server/connection_limits.h"
#include "server/listener_guards.h"

namespace kvx {

// Whom a connection serves: the client's "IP:port" (its id in the traffic
// log and the entries), its address (for the allow-list, the limits and the
// refusal entries), its place under the limits and the listener's guards
// it was accepted under (never null). Replaced once by the client a PROXY
// header names.
struct ConnectionClient {
  std::string id;
  asio::ip::address address;
  ConnectionSlot slot;
  std::shared_ptr<const ListenerGuards> guards;
};

}  // namespace kvx

#endif  // KVX_SERVER_CONNECTION_CLIENT_H_
