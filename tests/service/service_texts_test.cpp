// The service layer's texts, byte for byte, and the kinds of every layer:
// one name and one catalog id each.
#include "service/service_texts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "database/database_texts.h"
#include "server/server_texts.h"
#include "stream/stream_texts.h"
#include "timers/timer_texts.h"

namespace kvx {
namespace {

// Many constants are only the head or the middle of a sentence, ending in a space or a connective,
// and callers append directories, counts or ports to them. The rows join them with sample values,
// so the spacing between the pieces is checked too. For example, kPortText, "70000" and
// kPortOutOfRangeEnd together must read exactly "Poort 70000 ligt buiten 1..65535; ...". A \x
// escape fixes one byte value, so the comparison fails if a constant is stored in another
// encoding.
TEST(ServiceTextsTest, EveryTextByteForByte) {
  // got is built at run time from the constants, and want is the literal the log must show.
  // SettingsReloadedText puts the changed names first, then the restart names, each list after its
  // own label and joined with ", ". With both lists empty, it reports the TLS reload when the flag
  // is true and otherwise says that nothing changes. SettingsReloadRefusedText joins its reasons
  // with "; ".
  const struct {
    std::string got;
    std::string want;
  } kCases[] = {
      {std::string(kInstalledWithConfigText),
       "Kavero TCP/IP server werd met succes ge\xEFnstalleerd "
       "(KvxTCPConfig.xml)"},
      {std::string(kServiceInstalledText),
       "Kavero TCP/IP server werd met succes ge\xEFnstalleerd"},
      {std::string(kServiceUninstalledText),
       "De installatie van Kavero TCP/IP server werd verwijderd"},
      {std::string(kServiceStartedText),
       "Kavero TCP/IP server werd normaal gestart"},
      {std::string(kServiceStoppedText),
       "Kavero TCP/IP server werd normaal gestopt"},
      {std::string(kServicePausedText),
       "Kavero TCP/IP server werd onderbroken door pauze actie"},
      {std::string(kServiceContinuedText),
       "Kavero TCP/IP server werd na een pauze gestart"},
      {std::string(kServiceShutdownText),
       "Kavero TCP/IP server werd gestopt wegens het afsluiten van de "
       "computer"},
      {std::string(kListenerStartedText) + "127.0.0.1" +
           std::string(kOnPortText) + "9200",
       "Kavero TCP/IP server werd met succes gestart op 127.0.0.1 op poort "
       "9200"},
      {std::string(kArchiveSyncedText) + "3" + std::string(kArchiveSyncedEnd),
       "Kavero TCP/IP server heeft de archiefbestanden 3 keer naar schijf "
       "gesynchroniseerd"},
      {std::string(kNoListenerText),
       "Geen TCP poort ingesteld; Kavero TCP/IP server luistert niet"},
      {std::string(kPortText) + "70000" + std::string(kPortOutOfRangeEnd),
       "Poort 70000 ligt buiten 1..65535; Kavero TCP/IP server luistert "
       "niet"},
      {std::string(kOutputDirectoryEmptyText),
       "OutputDirectory is leeg; berichten worden gearchiveerd in "},
      {std::string(kDiskLowText) + "/x: 10 MB" + std::string(kFreeEnd) +
           std::string(kMinimumMiddle) + "1024 MB",
       "Kavero TCP/IP server heeft weinig vrije schijfruimte in /x: 10 MB "
       "vrij, minimum 1024 MB"},
      {std::string(kDiskOkText),
       "Kavero TCP/IP server heeft weer voldoende vrije schijfruimte in "},
      {std::string(kInodesLowText),
       "Kavero TCP/IP server heeft weinig vrije inodes in "},
      {std::string(kInodesOkText),
       "Kavero TCP/IP server heeft weer voldoende vrije inodes in "},
      {std::string(kSweptText) + "2" + std::string(kSweptMiddle) + "/x",
       "Kavero TCP/IP server heeft 2 oude bestanden verwijderd uit /x"},
      {std::string(kSweepFailedText) + "2" + std::string(kSweepFailedMiddle) +
           "/x" + std::string(kSweepFailedFirst) + "a",
       "Kavero TCP/IP server kon 2 oude bestanden niet verwijderen uit /x, "
       "waaronder a"},
      {std::string(kSweptText) + "1" + std::string(kLeftoversMiddle) + "/x",
       "Kavero TCP/IP server heeft 1 onvolledige tijdelijke bestanden "
       "verwijderd uit /x"},
      {std::string(kMetricsStartedText),
       "Kavero TCP/IP metrics werd met succes gestart op "},
      {std::string(kMetricsFailedText),
       "Kavero TCP/IP metrics kon niet starten op "},
      {std::string(kMetricsPortOutOfRange), "poort ligt buiten 1..65535"},
      {std::string(kWatchdogHeldText) + std::string(kArchiveThreadName) +
           std::string(kBusyMiddle) + "90" + std::string(kBusyEnd),
       "Kavero TCP/IP server bevestigt de watchdog niet meer: de archief "
       "thread is al 90 seconden bezig"},
      {std::string(kWatchdogResumedText),
       "Kavero TCP/IP server bevestigt de watchdog weer"},
      {std::string(kServiceThreadName), "de service thread"},
      {std::string(kExecuteFailedText), "Service failed on execute: "},
      {std::string(kStartFailedText), "Service failed on start: "},
      {std::string(kRequestFailedText), "Service failed on "},
      {SettingsReloadedText({"AllowedClients", "MaxConnections"}, {"Port"},
                            false),
       "Kavero TCP/IP server heeft KvxTCPConfig.xml opnieuw gelezen; "
       "gewijzigd: AllowedClients, MaxConnections; pas na een herstart: "
       "Port"},
      {SettingsReloadedText({}, {}, true),
       "Kavero TCP/IP server heeft KvxTCPConfig.xml opnieuw gelezen; TLS "
       "certificaat, sleutel en CA opnieuw geladen voor nieuwe verbindingen"},
      {SettingsReloadedText({}, {}, false),
       "Kavero TCP/IP server heeft KvxTCPConfig.xml opnieuw gelezen; er "
       "verandert niets"},
      {SettingsReloadRefusedText({"Port: a", "TLSKey: b"}),
       "Kavero TCP/IP server heeft KvxTCPConfig.xml niet opnieuw geladen; de "
       "lopende instellingen blijven in gebruik: Port: a; TLSKey: b"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so one run reports every differing text, not only the first.
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want);
}

// Every kind of every layer: a name and a catalog id no other kind has.
TEST(ServiceTextsTest, EveryKindHasItsOwnNameAndCatalogId) {
  // The list is kept by hand from the text headers included above. A kind left out of it is not
  // checked for uniqueness or id form.
  const EntryKind* kKinds[] = {&kFrameReceived,
                               &kUnpackFailed,
                               &kDecodedArchiveFailed,
                               &kArchiveWriteFailed,
                               &kFrameStepFailed,
                               &kTrafficLogSendFailed,
                               &kSendFailed,
                               &kTrafficLogReceiveFailed,
                               &kReceiveFailed,
                               &kReceiveBufferTooLarge,
                               &kReceiveBudgetExceeded,
                               &kReceiveTimeout,
                               &kRefusedNotAllowed,
                               &kRefusedMaxConnections,
                               &kRefusedMaxPerClient,
                               &kRefusedUntrustedProxy,
                               &kHandshakeFailed,
                               &kProxyHeaderInvalid,
                               &kProxyHeaderLate,
                               &kAllowListInvalid,
                               &kTrustedSourcesInvalid,
                               &kTlsUnusable,
                               &kListenerStartFailed,
                               &kJournalRecovered,
                               &kJournalMoved,
                               &kJournalUnusable,
                               &kJournalFlushFailed,
                               &kJournalFlushRestored,
                               &kJournalFull,
                               &kJournalRoomAgain,
                               &kJournalCheckpointFailed,
                               &kJournalCheckpointRestored,
                               &kJournalFigures,
                               &kDatabaseLinked,
                               &kHeartbeatFailed,
                               &kTimerHandlerFailed,
                               &kSettingsIncomplete,
                               &kSettingsUnwritable,
                               &kDatabaseConnected,
                               &kDatabaseDisconnected,
                               &kStreamFound,
                               &kStreamFewReplicas,
                               &kStreamMissing,
                               &kStreamFailing,
                               &kStreamRestored,
                               &kStreamUnusable,
                               &kInstalledWithConfig,
                               &kServiceInstalled,
                               &kServiceUninstalled,
                               &kServiceStarted,
                               &kServiceStopped,
                               &kServicePaused,
                               &kServiceContinued,
                               &kServiceShutdown,
                               &kListenerStarted,
                               &kArchiveSynced,
                               &kNoListener,
                               &kPortOutOfRange,
                               &kOutputDirectoryEmpty,
                               &kServiceStartFailed,
                               &kDiskLow,
                               &kDiskOk,
                               &kInodesLow,
                               &kInodesOk,
                               &kOldFilesRemoved,
                               &kOldFilesKept,
                               &kLeftoversRemoved,
                               &kHousekeepingFailed,
                               &kMetricsStarted,
                               &kMetricsFailed,
                               &kWatchdogHeld,
                               &kWatchdogResumed,
                               &kHostExecuteFailed,
                               &kHostStartFailed,
                               &kHostRequestFailed,
                               &kHostNotifyFailed,
                               &kProgramFailed,
                               &kSettingsReloaded,
                               &kSettingsReloadRefused};
  // Names and ids go into separate sets, so a name that happens to equal some id is not treated as
  // a clash.
  std::set<std::string_view> names;
  std::set<std::string_view> ids;
  for (const EntryKind* k : kKinds) {
    // insert(...).second is false when the value is already present. A duplicate therefore fails
    // on the second kind carrying it and is reported under that kind's name.
    EXPECT_TRUE(names.insert(k->name).second) << k->name;
    EXPECT_TRUE(ids.insert(k->message_id).second) << k->name;
    // A catalog id must be exactly 32 characters long, all lower-case hexadecimal digits.
    // find_first_not_of returns npos only when no other character, such as an upper-case A to F,
    // occurs.
    EXPECT_EQ(k->message_id.size(), 32u) << k->name;
    EXPECT_EQ(k->message_id.find_first_not_of("0123456789abcdef"),
              std::string_view::npos)
        << k->name;
  }
}

}  // namespace
}  // namespace kvx
