/*
 * Builds the operator texts of the connection server and its archive journal, each by joining
 * fixed Dutch fragments and the caller's values into one std::string through Cat. Refusal texts
 * end with a suffix from HeldBack that is empty when nothing was held back. Texts that stop the
 * listener start with kServerPrefix and kCannotListen. Counts go through std::to_string, and
 * durations in milliseconds go through Milliseconds. No function keeps state between calls.
 */
#include "server/server_texts.h"

#include <cstdio>

#include "core/cat.h"
#include "server/archive_request.h"

namespace kvx {
namespace {

// Gives the suffix counting refusals of the same address that were not written since the previous
// entry. For 0 it returns an empty string, so the entry ends at its main text. For 3 it gives "
// (nog 3 keer geweigerd sinds de vorige melding)".
std::string HeldBack(std::uint64_t held_back) {
  if (held_back == 0) return {};
  return Cat({" (nog ", std::to_string(held_back),
              " keer geweigerd sinds de vorige melding)"});
}

// These fragments are shared by several texts below, so each is spelled only once.
constexpr std::string_view kConnectionFrom = "Verbinding van ";
constexpr std::string_view kProxyHeaderOf = "PROXY kop van ";
constexpr std::string_view kDisconnected = "; verbinding verbroken";
constexpr std::string_view kCannotListen = "kan niet luisteren: ";

// Formats with exactly one decimal, for example 12.36 gives "12.4". snprintf truncates anything
// longer than the 32-byte buffer instead of writing past it.
std::string Milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

}  // namespace

// Ends with kDisconnected, because the connection is closed for its own oversized buffer.
std::string ReceiveBufferLimitText(std::string_view peer, std::size_t limit) {
  return Cat({kReceiverPrefix, "Ontvangstbuffer van ", peer, " groter dan ",
              std::to_string(limit), " bytes zonder verwerkt pakket",
              kDisconnected});
}

// The peer stands in the middle of this sentence, so the text closes with its own "verbroken"
// rather than kDisconnected.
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

// per_client picks which setting is named. With limit 5 and per_client true, the text reads "...
// maximum van 5 verbindingen per client bereikt (MaxConnectionsPerClient)" followed by any
// held-back suffix.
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

// reason is inserted as given. HandshakeLateReason builds it for a handshake that ran out of time.
std::string HandshakeFailedText(std::string_view client,
                                std::string_view reason,
                                std::uint64_t held_back) {
  return Cat({kReceiverPrefix, "TLS handshake met ", client,
              " mislukt: ", reason, kDisconnected, HeldBack(held_back)});
}

std::string HandshakeLateReason(std::uint32_t seconds) {
  return Cat({"geen handshake binnen ", std::to_string(seconds), " seconden"});
}

// Unlike HeldBack, nothing here appends this text; callers add it to a refusal warning. For 0 it
// is empty, so the warning is unchanged.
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

// reason is expected to be one of the kProxyReason texts and is placed in parentheses before
// kDisconnected.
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

// The item is quoted, so an empty item or one with spaces is still visible in the entry.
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

// Unlike the other listener texts, this one carries no prefix and starts its own sentence.
std::string BindFailureText(std::string_view address, std::uint16_t port,
                            std::string_view cause) {
  return Cat({"Kan de TCP server niet starten op ", address, " poort ",
              std::to_string(port), ": ", cause});
}

// There is no zero check here, so the caller decides whether a repeat count is worth appending; 0
// would give " (0 keer herhaald)".
std::string RepeatedText(std::uint64_t repeats) {
  return Cat({" (", std::to_string(repeats), " keer herhaald)"});
}

std::string JournalRecoveredText(std::string_view directory,
                                 std::uint64_t records, std::uint64_t files) {
  return Cat({kServerPrefix, "heeft het journaal in ", directory,
              " nagelopen: ", std::to_string(records),
              " berichten gecontroleerd, ", std::to_string(files),
              " archiefbestanden teruggezet"});
}

// The decoded name is added only when it is not empty. A frame without a decoded file names just
// the raw file.
std::string JournalMovedText(std::string_view taken,
                             const ArchiveNames& written) {
  std::string text =
      Cat({kServerPrefix, "kon ", taken,
           " niet terugzetten: de naam is in gebruik door een ander "
           "bestand; het bericht is gearchiveerd als ",
           written.raw});
  if (!written.decoded.empty()) text += Cat({" en ", written.decoded});
  return text;
}

std::string JournalUnusableText(std::string_view directory,
                                std::string_view reason, bool archive_sync,
                                bool stream) {
  std::string text = Cat({kServerPrefix, "kan het journaal in ", directory,
                          " niet gebruiken: ", reason});
  // The two clauses are independent; when both flags are true, both are appended in this order
  // after the reason.
  if (archive_sync) {
    text +=
        "; de archiefbestanden worden per groep naar schijf "
        "gesynchroniseerd";
  }
  if (stream) text += "; er gaan geen berichten naar de stroom";
  return text;
}

// rewritten picks the tail: either the group went to a new segment, or its messages wait for a
// retry.
std::string JournalFlushFailedText(std::string_view reason, bool rewritten) {
  return Cat({kServerPrefix,
              "kon het journaal niet naar schijf schrijven: ", reason,
              rewritten ? "; de berichten zijn opnieuw geschreven in een "
                          "nieuw segment"
                        : "; de berichten wachten en worden opnieuw "
                          "geprobeerd"});
}

std::string JournalFlushRestoredText() {
  return Cat({kServerPrefix, "schrijft het journaal weer naar schijf"});
}

std::string JournalFullText(std::string_view directory, std::uint64_t max_mb) {
  return Cat({kServerPrefix, "heeft geen ruimte meer in het journaal in ",
              directory, " (MaxJournalMB ", std::to_string(max_mb),
              "); berichten wachten tot een controlepunt ruimte vrijmaakt"});
}

std::string JournalRoomAgainText() {
  return Cat({kServerPrefix, "heeft weer ruimte in het journaal"});
}

// This and the next two functions build bare reasons without a prefix, to be passed as the reason
// of the journal texts, such as JournalCheckpointFailedText.
std::string JournalCheckpointUnreadableReason(std::string_view path) {
  return Cat({"controlepunt ", path, " is onleesbaar"});
}

std::string JournalRecordTooLargeReason(std::size_t bytes) {
  return Cat({"journaalrecord van ", std::to_string(bytes),
              " bytes past niet in een segment"});
}

std::string JournalNumberTooHighReason(std::uint64_t number) {
  return Cat({"journaalnummer ", std::to_string(number), " is te hoog"});
}

std::string JournalCheckpointFailedText(std::string_view reason) {
  return Cat({kServerPrefix,
              "kon geen controlepunt van het journaal maken: ", reason});
}

std::string JournalCheckpointRestoredText() {
  return Cat({kServerPrefix, "maakt weer controlepunten van het journaal"});
}

// max_bytes >> 20 divides by 1,048,576 and drops the remainder. For example, 3,500,000 bytes shows
// as "3 MB", and anything under one MiB shows as "0 MB".
std::string JournalFiguresText(std::uint64_t checkpoints, double mean_ms,
                               double max_ms, std::uint64_t max_bytes) {
  return Cat({kServerPrefix, "heeft ", std::to_string(checkpoints),
              " controlepunten van het journaal gemaakt (gemiddeld ",
              Milliseconds(mean_ms), " ms, hoogstens ", Milliseconds(max_ms),
              " ms); het journaal besloeg hoogstens ",
              std::to_string(max_bytes >> 20), " MB"});
}

}  // namespace kvx
