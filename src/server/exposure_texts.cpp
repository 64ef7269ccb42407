/*
 * Builds the Dutch operator texts by concatenation. Connection-level warnings start with
 * kReceiverPrefix, and listener-level errors and reload notices start with kServerPrefix. Refusal
 * and handshake warnings end with HeldBack's count of unreported repeats. Every function only
 * returns a string and neither writes nor throttles anything itself.
 */
#include "server/exposure_texts.h"

namespace kvx {
namespace {

constexpr std::string_view kReceiverPrefix = "Ontvanger: ";
constexpr std::string_view kServerPrefix = "Kavero TCP/IP server ";

// Gives an empty suffix for 0, so a first refusal carries no count; held_back 3 gives " (nog 3
// keer geweigerd sinds de vorige melding)".
std::string HeldBack(std::uint64_t held_back) {
  if (held_back == 0) return {};
  return " (nog " + std::to_string(held_back) +
         " keer geweigerd sinds de vorige melding)";
}

}  // namespace

// The client text is inserted as given, and HeldBack's suffix is appended last.
std::string NotAllowedText(std::string_view client, std::uint64_t held_back) {
  return std::string(kReceiverPrefix) + "Verbinding van " +
         std::string(client) +
         " geweigerd; het adres staat niet in AllowedClients" +
         HeldBack(held_back);
}

std::string LimitReachedText(std::string_view client, bool per_client,
                             std::int32_t limit, std::uint64_t held_back) {
  std::string text = std::string(kReceiverPrefix) + "Verbinding van " +
                     std::string(client) + " geweigerd; maximum van " +
                     std::to_string(limit);
  // per_client picks which setting the text names; per_client true with limit 10 gives "...
  // maximum van 10 verbindingen per client bereikt (MaxConnectionsPerClient)".
  text += per_client ? " verbindingen per client bereikt "
                       "(MaxConnectionsPerClient)"
                     : " verbindingen bereikt (MaxConnections)";
  return text + HeldBack(held_back);
}

// Returns only a suffix with no prefix, for the caller to append to another refusal text; 0 gives
// an empty string.
std::string UntrackedText(std::uint64_t untracked) {
  if (untracked == 0) return {};
  return " (en " + std::to_string(untracked) +
         " keer geweigerd van andere adressen, niet afzonderlijk gemeld)";
}

std::string ReceiveTimeoutText(std::string_view client, std::size_t bytes,
                               std::int32_t seconds) {
  // bytes and seconds are printed as plain decimal numbers with std::to_string.
  return std::string(kReceiverPrefix) + "Verbinding van " +
         std::string(client) + " verbroken; onvolledig pakket van " +
         std::to_string(bytes) + " bytes langer dan " +
         std::to_string(seconds) +
         " seconden in de ontvangstbuffer (ReceiveTimeout)";
}

std::string HandshakeFailedText(std::string_view client,
                                std::string_view reason,
                                std::uint64_t held_back) {
  return std::string(kReceiverPrefix) + "TLS handshake met " +
         std::string(client) + " mislukt: " + std::string(reason) +
         "; verbinding verbroken" + HeldBack(held_back);
}

// Names the peer rather than a client, and ProxyTrustedSources rather than AllowedClients.
std::string UntrustedProxyText(std::string_view peer, std::uint64_t held_back) {
  return std::string(kReceiverPrefix) + "Verbinding van " + std::string(peer) +
         " geweigerd; het adres staat niet in ProxyTrustedSources" +
         HeldBack(held_back);
}

// The offending item is wrapped in double quotes, so an empty or space-padded item still shows in
// the text.
std::string InvalidAllowListText(std::string_view item) {
  return std::string(kServerPrefix) +
         "kan niet luisteren: ongeldig adres in AllowedClients: \"" +
         std::string(item) + "\"";
}

std::string InvalidTrustedSourcesText(std::string_view item) {
  return std::string(kServerPrefix) +
         "kan niet luisteren: ongeldig adres in ProxyTrustedSources: \"" +
         std::string(item) + "\"";
}

std::string TlsLoadFailedText(std::string_view detail) {
  return std::string(kServerPrefix) +
         "kan niet luisteren: TLS certificaat, sleutel of CA niet bruikbaar: " +
         std::string(detail);
}

std::string TlsReloadedText() {
  return std::string(kServerPrefix) +
         "heeft TLS certificaat, sleutel en CA opnieuw geladen voor nieuwe "
         "verbindingen";
}

// detail is inserted unchanged between the fixed opening and the closing clause.
std::string TlsReloadFailedText(std::string_view detail) {
  return std::string(kServerPrefix) +
         "kon TLS certificaat, sleutel of CA niet opnieuw laden: " +
         std::string(detail) + "; de vorige blijven in gebruik";
}

std::string ReloadWithoutTlsText() {
  return std::string(kServerPrefix) +
         "kreeg een verzoek tot herladen; er is geen TLS ingesteld, er "
         "verandert niets";
}

}  // namespace kvx
