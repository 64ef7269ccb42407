#include "server/server_texts.h"

#include "core/cat.h"

namespace kvx {
namespace {

std::string HeldBack(std::uint64_t held_back) {
  if (held_back == 0) return {};
  return Cat({" (nog ", std::to_string(held_back),
              " keer geweigerd sinds de vorige melding)"});
}

constexpr std::string_view kConnectionFrom = "Verbinding van ";
constexpr std::string_view kProxyHeaderOf = "PROXY kop van ";
constexpr std::string_view kDisconnected = "; verbinding verbroken";
constexpr std::string_view kCannotListen = "kan niet luisteren: ";

}  // namespace

std::string ReceiveBufferLimitText(std::string_view peer, std::size_t limit) {
  return Cat({kReceiverPrefix, "Ontvangstbuffer van ", peer, " groter dan ",
              std::to_string(limit), " bytes zonder verwerkt pakket",
              kDisconnected});
}

std::string ReceiveBudgetText(std::string_view peer, std::size_t limit) {
  return Cat({kReceiverPrefix,
              "Ontvangstbuffers van alle verbindingen samen groter dan ",
              std::to_string(limit), " bytes; verbinding ", peer,
              " verbroken"});
}

std::string NotAllowedText(std::string_view client, std::uint64_t held_back) {
  return Cat({kReceiverPrefix, kConnectionFrom, client,
              " geweigerd; het adres staat niet in AllowedClients",
              HeldBack(held_back)});
}

std::string LimitReachedText(std::string_view client, bool per_client,
                             std::int32_t limit, std::uint64_t held_back) {
  return Cat({kReceiverPrefix, kConnectionFrom, client,
              " geweigerd; maximum van ", std::to_string(limit),
              per_client
                  ? " verbindingen per client bereikt (MaxConnectionsPerClient)"
                  : " verbindingen bereikt (MaxConnections)",
              HeldBack(held_back)});
}

std::string UntrustedProxyText(std::string_view peer, std::uint64_t held_back) {
  return Cat({kReceiverPrefix, kConnectionFrom, peer,
              " geweigerd; het adres staat niet in ProxyTrustedSources",
              HeldBack(held_back)});
}

std::string HandshakeFailedText(std::string_view client,
                                std::string_view reason,
                                std::uint64_t held_back) {
  return Cat({kReceiverPrefix, "TLS handshake met ", client,
              " mislukt: ", reason, kDisconnected, HeldBack(held_back)});
}

std::string HandshakeLateReason(std::uint32_t seconds) {
  return Cat({"geen handshake binnen ", std::to_string(seconds), " seconden"});
}

std::string UntrackedText(std::uint64_t untracked) {
  if (untracked == 0) return {};
  return Cat({" (en ", std::to_string(untracked),
              " keer geweigerd van andere adressen, niet afzonderlijk "
              "gemeld)"});
}

std::string ReceiveTimeoutText(std::string_view client, std::size_t bytes,
                               std::int32_t seconds) {
  return Cat({kReceiverPrefix, kConnectionFrom, client,
              " verbroken; onvolledig pakket van ", std::to_string(bytes),
              " bytes langer dan ", std::to_string(seconds),
              " seconden in de ontvangstbuffer (ReceiveTimeout)"});
}

std::string ProxyHeaderRefusedText(std::string_view peer_id,
                                   std::string_view reason) {
  return Cat({kReceiverPrefix, kProxyHeaderOf, peer_id, " ongeldig (", reason,
              ")", kDisconnected});
}

std::string ProxyHeaderLateText(std::string_view peer_id,
                                std::int64_t seconds) {
  return Cat({kReceiverPrefix, kProxyHeaderOf, peer_id, " niet binnen ",
              std::to_string(seconds), " seconden ontvangen", kDisconnected});
}

std::string InvalidAllowListText(std::string_view item) {
  return Cat({kServerPrefix, kCannotListen,
              "ongeldig adres in AllowedClients: \"", item, "\""});
}

std::string InvalidTrustedSourcesText(std::string_view item) {
  return Cat({kServerPrefix, kCannotListen,
              "ongeldig adres in ProxyTrustedSources: \"", item, "\""});
}

std::string TlsLoadFailedText(std::string_view detail) {
  return Cat({kServerPrefix, kCannotListen,
              "TLS certificaat, sleutel of CA niet bruikbaar: ", detail});
}

std::string BindFailureText(std::string_view address, std::uint16_t port,
                            std::string_view cause) {
  return Cat({"Kan de TCP server niet starten op ", address, " poort ",
              std::to_string(port), ": ", cause});
}

std::string RepeatedText(std::uint64_t repeats) {
  return Cat({" (", std::to_string(repeats), " keer herhaald)"});
}

}  // namespace kvx
