// The connection server's texts, byte for byte.
#include "server/server_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "server/archive_request.h"

namespace kvx {
namespace {

// Each case pairs a text built by the function under test with the exact bytes it must give, so
// any change of wording, spacing, punctuation or number format fails here. A count of zero selects
// the shorter form: NotAllowedText with 0 ends at AllowedClients, while 17 appends the
// parenthesised count of refusals since the previous entry. UntrackedText(0) gives nothing to
// append, and 3 gives the full clause.
TEST(ServerTextsTest, EveryTextByteForByte) {
  // This is a const array, so each function runs once when kCases is initialised, before any
  // comparison. Flag arguments add or switch clauses. LimitReachedText with true names the
  // per-client limit and its setting. JournalUnusableText adds the synchronisation clause for its
  // first flag and the stream clause for its second; with both set it adds both, in that order.
  // JournalFlushFailedText picks between the new-segment and the retry ending.
  const struct {
    // The produced text; string constants are copied into std::string so both columns compare as
    // strings. JournalMovedText lists only the first archive name when the second is empty, and
    // joins two names with " en ". JournalFiguresText prints the times with one decimal, so 1.25
    // appears as 1.2 and 3.0 as 3.0. Its size of 5u << 20 bytes, 5242880, appears as 5 MB.
    std::string got;
    // The expected bytes are written out literally, so the test does not rest on the constants it
    // checks. Large numbers such as 268435456 or the journal number appear in full, without
    // separators. Peer arguments are inserted as given: an address with port for the buffer-limit
    // and PROXY texts, and a bare address for refusals, including an IPv6 one such as ::1.
    std::string want;
  } kCases[] = {
      {std::string(kReceiverPrefix), "Ontvanger: "},
      {std::string(kDataReceiverPrefix), "Data ontvanger: "},
      {std::string(kProcessingPrefix), "Verwerking: "},
      {std::string(kReceivedText), "Pakket ontvangen met lengte van: "},
      {std::string(kBindFailureText),
       "Could not bind socket. Address and port are already in use."},
      {ReceiveBufferLimitText("192.0.2.1:40000", 16777216),
       "Ontvanger: Ontvangstbuffer van 192.0.2.1:40000 groter dan 16777216 "
       "bytes zonder verwerkt pakket; verbinding verbroken"},
      {ReceiveBudgetText("192.0.2.1:40000", 268435456),
       "Ontvanger: Ontvangstbuffers van alle verbindingen samen groter dan "
       "268435456 bytes; verbinding 192.0.2.1:40000 verbroken"},
      {NotAllowedText("203.0.113.9", 0),
       "Ontvanger: Verbinding van 203.0.113.9 geweigerd; het adres staat niet "
       "in AllowedClients"},
      {NotAllowedText("203.0.113.9", 17),
       "Ontvanger: Verbinding van 203.0.113.9 geweigerd; het adres staat niet "
       "in AllowedClients (nog 17 keer geweigerd sinds de vorige melding)"},
      {LimitReachedText("203.0.113.9", false, 2000, 0),
       "Ontvanger: Verbinding van 203.0.113.9 geweigerd; maximum van 2000 "
       "verbindingen bereikt (MaxConnections)"},
      {LimitReachedText("::1", true, 8, 1),
       "Ontvanger: Verbinding van ::1 geweigerd; maximum van 8 verbindingen "
       "per client bereikt (MaxConnectionsPerClient) (nog 1 keer geweigerd "
       "sinds de vorige melding)"},
      {UntrustedProxyText("203.0.113.9", 0),
       "Ontvanger: Verbinding van 203.0.113.9 geweigerd; het adres staat niet "
       "in ProxyTrustedSources"},
      {HandshakeFailedText("203.0.113.9", HandshakeLateReason(10), 0),
       "Ontvanger: TLS handshake met 203.0.113.9 mislukt: geen handshake "
       "binnen 10 seconden; verbinding verbroken"},
      {UntrackedText(0), ""},
      {UntrackedText(3),
       " (en 3 keer geweigerd van andere adressen, niet afzonderlijk gemeld)"},
      {ReceiveTimeoutText("203.0.113.9", 37, 30),
       "Ontvanger: Verbinding van 203.0.113.9 verbroken; onvolledig pakket van "
       "37 bytes langer dan 30 seconden in de ontvangstbuffer "
       "(ReceiveTimeout)"},
      {ProxyHeaderRefusedText("10.0.0.9:40000", kProxyReasonAddress),
       "Ontvanger: PROXY kop van 10.0.0.9:40000 ongeldig (ongeldig adres); "
       "verbinding verbroken"},
      {ProxyHeaderLateText("10.0.0.9:40000", 5),
       "Ontvanger: PROXY kop van 10.0.0.9:40000 niet binnen 5 seconden "
       "ontvangen; verbinding verbroken"},
      {std::string(kProxyReasonNoHeader), "geen PROXY kop"},
      {std::string(kProxyReasonBadCharacter), "ongeldig teken in de regel"},
      {std::string(kProxyReasonLineTooLong), "regel langer dan 107 bytes"},
      {std::string(kProxyReasonProtocol), "onbekend protocol"},
      {std::string(kProxyReasonFields), "onjuist aantal velden"},
      {std::string(kProxyReasonPort), "ongeldige poort"},
      {std::string(kProxyReasonVersion), "onbekende versie of opdracht"},
      {std::string(kProxyReasonFamily), "onbekende adresfamilie"},
      {std::string(kProxyReasonShort), "lengte te kort voor de adressen"},
      {std::string(kProxyReasonTlv), "ongeldige TLV"},
      {std::string(kProxyReasonNotTcp), "geen TCP verbinding"},
      {InvalidAllowListText("gateway.example"),
       "Kavero TCP/IP server kan niet luisteren: ongeldig adres in "
       "AllowedClients: \"gateway.example\""},
      {InvalidTrustedSourcesText("x"),
       "Kavero TCP/IP server kan niet luisteren: ongeldig adres in "
       "ProxyTrustedSources: \"x\""},
      {TlsLoadFailedText("TLSKey is leeg"),
       "Kavero TCP/IP server kan niet luisteren: TLS certificaat, sleutel of "
       "CA niet bruikbaar: TLSKey is leeg"},
      {BindFailureText("localhost", 9200, kNotIpv4Cause),
       "Kan de TCP server niet starten op localhost poort 9200: geen "
       "IPv4-adres"},
      {RepeatedText(2), " (2 keer herhaald)"},
      {JournalRecoveredText("/srv/j", 12, 3),
       "Kavero TCP/IP server heeft het journaal in /srv/j nagelopen: 12 "
       "berichten gecontroleerd, 3 archiefbestanden teruggezet"},
      {JournalMovedText("TCP_20261213_1.txt",
                        ArchiveNames{"TCP_20261213_2.txt", ""}),
       "Kavero TCP/IP server kon TCP_20261213_1.txt niet terugzetten: de naam "
       "is in gebruik door een ander bestand; het bericht is gearchiveerd als "
       "TCP_20261213_2.txt"},
      {JournalMovedText("a", ArchiveNames{"b", "c"}),
       "Kavero TCP/IP server kon a niet terugzetten: de naam is in gebruik "
       "door een ander bestand; het bericht is gearchiveerd als b en c"},
      {JournalUnusableText("/srv/j", "EROFS", true, false),
       "Kavero TCP/IP server kan het journaal in /srv/j niet gebruiken: "
       "EROFS; de archiefbestanden worden per groep naar schijf "
       "gesynchroniseerd"},
      {JournalUnusableText("/srv/j", "EROFS", false, true),
       "Kavero TCP/IP server kan het journaal in /srv/j niet gebruiken: "
       "EROFS; er gaan geen berichten naar de stroom"},
      {JournalUnusableText("/srv/j", "EROFS", true, true),
       "Kavero TCP/IP server kan het journaal in /srv/j niet gebruiken: "
       "EROFS; de archiefbestanden worden per groep naar schijf "
       "gesynchroniseerd; er gaan geen berichten naar de stroom"},
      {JournalFlushFailedText("EIO", true),
       "Kavero TCP/IP server kon het journaal niet naar schijf schrijven: "
       "EIO; de berichten zijn opnieuw geschreven in een nieuw segment"},
      {JournalFlushFailedText("EIO", false),
       "Kavero TCP/IP server kon het journaal niet naar schijf schrijven: "
       "EIO; de berichten wachten en worden opnieuw geprobeerd"},
      {JournalFlushRestoredText(),
       "Kavero TCP/IP server schrijft het journaal weer naar schijf"},
      {JournalFullText("/srv/j", 64),
       "Kavero TCP/IP server heeft geen ruimte meer in het journaal in /srv/j "
       "(MaxJournalMB 64); berichten wachten tot een controlepunt ruimte "
       "vrijmaakt"},
      {std::string(kJournalFullReason), "het journaal is vol"},
      {JournalCheckpointUnreadableReason("/srv/j/checkpoint"),
       "controlepunt /srv/j/checkpoint is onleesbaar"},
      {JournalRecordTooLargeReason(5000),
       "journaalrecord van 5000 bytes past niet in een segment"},
      {JournalNumberTooHighReason(4611686018427387904),
       "journaalnummer 4611686018427387904 is te hoog"},
      {JournalRoomAgainText(),
       "Kavero TCP/IP server heeft weer ruimte in het journaal"},
      {JournalCheckpointFailedText("ENOSPC"),
       "Kavero TCP/IP server kon geen controlepunt van het journaal maken: "
       "ENOSPC"},
      {JournalCheckpointRestoredText(),
       "Kavero TCP/IP server maakt weer controlepunten van het journaal"},
      {JournalFiguresText(4, 1.25, 3.0, 5u << 20),
       "Kavero TCP/IP server heeft 4 controlepunten van het journaal gemaakt "
       "(gemiddeld 1.2 ms, hoogstens 3.0 ms); het journaal besloeg hoogstens "
       "5 MB"},
  };
  // EXPECT_EQ keeps going after a mismatch, unlike ASSERT_EQ, so one run reports every wrong text.
  // The cases carry no index, so the failing case is found from the two strings the failure
  // prints.
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kvx
