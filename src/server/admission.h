// Whether a new connection is served: the allow-lists and the connection
// limits, with the warning entries of the connections refused.
#ifndef KVX_SERVER_ADMISSION_H_
#define KVX_SERVER_ADMISSION_H_

#include <asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "core/entry_kind.h"
#include "server/connection_limits.h"
#include "server/connection_services.h"

namespace kvx {

// Whether a connection from `client` may be served: the allow-list first,
// then the connection limits, whose place `slot` then holds. A refused
// connection is counted and named in a warning entry, at most once a minute
// per address.
bool AdmitClient(const ConnectionServices& services,
                 const ListenerGuards& guards, const asio::ip::address& client,
                 ConnectionSlot& slot);

// With ProxyProtocol, whether a connection from the balancer `peer` may
// send its header: `peer` must be in ProxyTrustedSources (when set), and
// the connection counts against MaxConnections and, for a peer not listed
// there, MaxConnectionsPerClient of `peer` until its header names the
// client. Refusals as AdmitClient.
bool AdmitProxyPeer(const ConnectionServices& services,
                    const ListenerGuards& guards, const asio::ip::address& peer,
                    ConnectionSlot& slot);

// The text of a refusal warning for the client key `key`, given how many
// warnings for it were held back since the last one written.
using RefusalText =
    std::function<std::string(const std::string& key, std::uint64_t held_back)>;

// Writes the warning about a connection refused from `client` unless one
// was written for the same address within the minute; the note of refusals
// held back for untracked addresses follows the text.
void WarnRefused(const ConnectionServices& services,
                 const asio::ip::address& client, const EntryKind& kind,
                 const RefusalText& text);

}  // namespace kvx

#endif  // KVX_SERVER_ADMISSION_H_
