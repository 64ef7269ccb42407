/*
 * Decides whether a new connection is served. AdmitClient checks the allow-list and AdmitProxyPeer
 * checks ProxyTrustedSources; both then go through AdmitUnderLimits, which asks ConnectionLimits
 * for a verdict that fills `slot`. Every refusal adds to a metrics counter and goes to
 * WarnRefused, where the WarningLimiter, keyed by ClientKey, decides whether a warning entry is
 * written.
 */
#include "server/admission.h"

#include "core/event_log.h"
#include "observability/metrics.h"
#include "server/peer.h"
#include "server/server_texts.h"
#include "server/warning_limiter.h"

namespace kvx {
namespace {

// The connection limits for a connection from `client`.
bool AdmitUnderLimits(const ConnectionServices& services,
                      const ListenerGuards& guards,
                      const asio::ip::address& client, ConnectionSlot& slot,
                      bool per_client_limit) {
  const Exposure& exposure = services.exposure;
  // Without a limits object every connection passes and `slot` is left as it was.
  if (!exposure.limits) return true;
  const ConnectionLimits::Verdict verdict =
      exposure.limits->Admit(client, slot, per_client_limit);
  if (verdict == ConnectionLimits::Verdict::kAdmitted) return true;
  services.metrics.refused_limit.Add();
  // Any refusing verdict other than kClientLimit is reported against MaxConnections; for example,
  // kClientLimit with max_connections_per_client 5 puts 5 in the text.
  const bool per_client = verdict == ConnectionLimits::Verdict::kClientLimit;
  const std::int32_t limit =
      per_client ? guards.max_connections_per_client : guards.max_connections;
  WarnRefused(services, client,
              per_client ? kRefusedMaxPerClient : kRefusedMaxConnections,
              [&](const std::string& key, std::uint64_t held_back) {
                return LimitReachedText(key, per_client, limit, held_back);
              });
  return false;
}

}  // namespace

void WarnRefused(const ConnectionServices& services,
                 const asio::ip::address& client, const EntryKind& kind,
                 const RefusalText& text) {
  const std::string key = ClientKey(client);
  // The key is both the limiter's key and the address named in the text; held_back counts warnings
  // suppressed for it since the last one written.
  const WarningLimiter::Decision decision = services.warnings.Allow(key);
  if (decision.write) {
    services.events.WriteEventLog(
        text(key, decision.held_back) + UntrackedText(decision.untracked),
        EventType::kWarning, kind);
  }
}

bool AdmitClient(const ConnectionServices& services,
                 const ListenerGuards& guards, const asio::ip::address& client,
                 ConnectionSlot& slot) {
  if (!guards.allow.Allows(client)) {
    services.metrics.refused_allow_list.Add();
    WarnRefused(services, client, kRefusedNotAllowed, NotAllowedText);
    return false;
  }
  // An ordinary client is always held to MaxConnectionsPerClient.
  return AdmitUnderLimits(services, guards, client, slot, true);
}

// A balancer listed in ProxyTrustedSources opens every client's connection
// from its one address, and many may wait for their header at once after a
// failover: MaxConnectionsPerClient is not for it.
bool AdmitProxyPeer(const ConnectionServices& services,
                    const ListenerGuards& guards, const asio::ip::address& peer,
                    ConnectionSlot& slot) {
  const AllowList& trusted = guards.proxy_trusted;
  if (!trusted.Allows(peer)) {
    services.metrics.refused_proxy_header.Add();
    WarnRefused(services, peer, kRefusedUntrustedProxy, UntrustedProxyText);
    return false;
  }
  // The per-client limit applies only when the trusted list is empty, so that any peer is
  // accepted; a listed balancer skips it.
  return AdmitUnderLimits(services, guards, peer, slot, trusted.empty());
}

}  // namespace kvx
