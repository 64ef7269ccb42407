// The operator texts of the service layer (Windows-1252, verbatim; the
// Dutch ones as designed) and the kinds of the entries they make. Every
// entry text of the layer is written here once.
#ifndef KVX_SERVICE_SERVICE_TEXTS_H_
#define KVX_SERVICE_SERVICE_TEXTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/entry_kind.h"

namespace kvx {

// The fixed parts of the texts (Windows-1252, verbatim); the parts in
// between are directories, figures, settings and the system's text.
inline constexpr std::string_view kInstalledWithConfigText =
    "Kavero TCP/IP server werd met succes ge\xEF"
    "nstalleerd (KvxTCPConfig.xml)";
inline constexpr std::string_view kServiceInstalledText =
    "Kavero TCP/IP server werd met succes ge\xEF"
    "nstalleerd";
inline constexpr std::string_view kServiceUninstalledText =
    "De installatie van Kavero TCP/IP server werd verwijderd";
inline constexpr std::string_view kServiceStartedText =
    "Kavero TCP/IP server werd normaal gestart";
inline constexpr std::string_view kServiceStoppedText =
    "Kavero TCP/IP server werd normaal gestopt";
inline constexpr std::string_view kServicePausedText =
    "Kavero TCP/IP server werd onderbroken door pauze actie";
inline constexpr std::string_view kServiceContinuedText =
    "Kavero TCP/IP server werd na een pauze gestart";
inline constexpr std::string_view kServiceShutdownText =
    "Kavero TCP/IP server werd gestopt wegens het afsluiten van de computer";
inline constexpr std::string_view kListenerStartedText =
    "Kavero TCP/IP server werd met succes gestart op ";
inline constexpr std::string_view kOnPortText = " op poort ";
inline constexpr std::string_view kArchiveSyncedText =
    "Kavero TCP/IP server heeft de archiefbestanden ";
inline constexpr std::string_view kArchiveSyncedEnd =
    " keer naar schijf gesynchroniseerd";
inline constexpr std::string_view kNoListenerText =
    "Geen TCP poort ingesteld; Kavero TCP/IP server luistert niet";
inline constexpr std::string_view kPortText = "Poort ";
inline constexpr std::string_view kPortOutOfRangeEnd =
    " ligt buiten 1..65535; Kavero TCP/IP server luistert niet";
inline constexpr std::string_view kOutputDirectoryEmptyText =
    "OutputDirectory is leeg; berichten worden gearchiveerd in ";
inline constexpr std::string_view kDiskLowText =
    "Kavero TCP/IP server heeft weinig vrije schijfruimte in ";
inline constexpr std::string_view kDiskOkText =
    "Kavero TCP/IP server heeft weer voldoende vrije schijfruimte in ";
inline constexpr std::string_view kInodesLowText =
    "Kavero TCP/IP server heeft weinig vrije inodes in ";
inline constexpr std::string_view kInodesOkText =
    "Kavero TCP/IP server heeft weer voldoende vrije inodes in ";
// "<directory>: <n> MB vrij, minimum <m> MB" (or inodes).
inline constexpr std::string_view kFreeEnd = " vrij";
inline constexpr std::string_view kMinimumMiddle = ", minimum ";
inline constexpr std::string_view kSweptText = "Kavero TCP/IP server heeft ";
inline constexpr std::string_view kSweptMiddle =
    " oude bestanden verwijderd uit ";
inline constexpr std::string_view kSweepFailedText =
    "Kavero TCP/IP server kon ";
inline constexpr std::string_view kSweepFailedMiddle =
    " oude bestanden niet verwijderen uit ";
inline constexpr std::string_view kSweepFailedFirst = ", waaronder ";
inline constexpr std::string_view kLeftoversMiddle =
    " onvolledige tijdelijke bestanden verwijderd uit ";
inline constexpr std::string_view kMetricsStartedText =
    "Kavero TCP/IP metrics werd met succes gestart op ";
inline constexpr std::string_view kMetricsFailedText =
    "Kavero TCP/IP metrics kon niet starten op ";
// The reason of a MetricsPort outside 1..65535.
inline constexpr std::string_view kMetricsPortOutOfRange =
    "poort ligt buiten 1..65535";
inline constexpr std::string_view kWatchdogHeldText =
    "Kavero TCP/IP server bevestigt de watchdog niet meer: ";
inline constexpr std::string_view kWatchdogResumedText =
    "Kavero TCP/IP server bevestigt de watchdog weer";
// The watchdog's entry and status: "<worker> is al <n> seconden bezig".
inline constexpr std::string_view kBusyMiddle = " is al ";
inline constexpr std::string_view kBusyEnd = " seconden bezig";
// The service host's texts, as designed.
inline constexpr std::string_view kExecuteFailedText =
    "Service failed on execute: ";
inline constexpr std::string_view kStartFailedText =
    "Service failed on start: ";
inline constexpr std::string_view kRequestFailedText = "Service failed on ";
// The names of the watched workers.
inline constexpr std::string_view kServiceThreadName = "de service thread";
inline constexpr std::string_view kArchiveThreadName = "de archief thread";

// Information: the start wrote KvxTCPConfig.xml and the working tree.
inline constexpr EntryKind kInstalledWithConfig{
    kInstalledWithConfigText, "service_installed_config",
    "043d762280ae4f798afce4e984bf3181"};
// Information: -INSTALL installed the service.
inline constexpr EntryKind kServiceInstalled{
    kServiceInstalledText, "service_installed",
    "91aea743f5b84f8797a2f1181bbcb140"};
// Information: -UNINSTALL removed the service.
inline constexpr EntryKind kServiceUninstalled{
    kServiceUninstalledText, "service_uninstalled",
    "83d40981245b4316b208fcb4021e40ec"};
// Information: the service starts.
inline constexpr EntryKind kServiceStarted{
    kServiceStartedText, "service_started", "afa12c32ee964e1d91a7d0a6f9867af4"};
// Information: the service stops.
inline constexpr EntryKind kServiceStopped{
    kServiceStoppedText, "service_stopped", "729f972fecd6400da49266d5a1ea3437"};
// Information: the service pauses.
inline constexpr EntryKind kServicePaused{kServicePausedText, "service_paused",
                                          "6fdf609a772f44a9a2bbdd3b1bbf68da"};
// Information: the service continues after a pause.
inline constexpr EntryKind kServiceContinued{
    kServiceContinuedText, "service_continued",
    "9a370fda8911425e9c77e457a784349c"};
// Information: the computer shuts down.
inline constexpr EntryKind kServiceShutdown{kServiceShutdownText,
                                            "service_shutdown",
                                            "5a3bb7816050423c8a6ef82d11bedf39"};
// Information: the listener started; binding and port follow.
inline constexpr EntryKind kListenerStarted{kListenerStartedText,
                                            "listener_started",
                                            "ceb4cdbcfa2a4359b6083866b53e1bd4"};
// Information, at a stop with ArchiveSync: how many syncs were issued.
inline constexpr EntryKind kArchiveSynced{kArchiveSyncedText, "archive_synced",
                                          "11090c358f194282b410e2c608ca9b69"};
// Warning: no Port (or no KvxTCPConfig.xml): nothing listens.
inline constexpr EntryKind kNoListener{kNoListenerText, "no_listener",
                                       "70020d80c199436db75f537c5e502f33"};
// Error: Port outside 1..65535: nothing listens.
inline constexpr EntryKind kPortOutOfRange{kPortText, "port_out_of_range",
                                           "1c11aee9c1cf43439eb9bc60d37c6982"};
// Warning: an empty OutputDirectory; the directory used follows.
inline constexpr EntryKind kOutputDirectoryEmpty{
    kOutputDirectoryEmptyText, "output_directory_empty",
    "66221cd7b1f64d10b6a467c97b4da2b1"};
// Warning, as designed: the message of a failure of the start.
inline constexpr EntryKind kServiceStartFailed{
    {}, "service_start_failed", "6e2d026bdefe4f3fb9a453da1676b508"};
// Warning: a directory went below MinFreeDiskMB.
inline constexpr EntryKind kDiskLow{kDiskLowText, "disk_space_low",
                                    "8a6a5c6d86064858be7b5a7a28db3d6a"};
// Information: a directory rose above MinFreeDiskMB again.
inline constexpr EntryKind kDiskOk{kDiskOkText, "disk_space_ok",
                                   "99e0cef65fed46baab81b9b1849b8fd3"};
// Warning: a directory went below MinFreeInodes.
inline constexpr EntryKind kInodesLow{kInodesLowText, "inodes_low",
                                      "0dd8500875874159a714539a1110662f"};
// Information: a directory rose above MinFreeInodes again.
inline constexpr EntryKind kInodesOk{kInodesOkText, "inodes_ok",
                                     "1dd5cb46bf0445a2979e7c1fb169d36e"};
// Information: the retention sweep removed old files.
inline constexpr EntryKind kOldFilesRemoved{kSweptText, "old_files_removed",
                                            "99c43292d67c42ac86223822f2c9a05d"};
// Warning: the retention sweep could not remove old files.
inline constexpr EntryKind kOldFilesKept{kSweepFailedText,
                                         "old_files_not_removed",
                                         "afecd379e3fd404ea1df84c4dce94064"};
// Information: temporary files a crash left were removed.
inline constexpr EntryKind kLeftoversRemoved{
    kSweptText, "leftovers_removed", "38dc972478b34c1baeb8beba74571a28"};
// Warning: the message of a failure of the free-space check or a sweep.
inline constexpr EntryKind kHousekeepingFailed{
    {}, "housekeeping_failed", "181e734aa23e47db8aaf13b333a87202"};
// Information: the HTTP endpoint started; binding and port follow.
inline constexpr EntryKind kMetricsStarted{
    kMetricsStartedText, "metrics_started", "fd6450f474974294b504b48f78683b80"};
// Error: the HTTP endpoint could not start; binding, port and reason follow.
inline constexpr EntryKind kMetricsFailed{kMetricsFailedText,
                                          "metrics_start_failed",
                                          "c7754a435fc44cb8b6ef428caa39334d"};
// Warning: a worker is stuck; the watchdog pings stop.
inline constexpr EntryKind kWatchdogHeld{kWatchdogHeldText, "watchdog_held",
                                         "265255dc581545d2b1f86a5d997ec57a"};
// Information: the watchdog pings again.
inline constexpr EntryKind kWatchdogResumed{kWatchdogResumedText,
                                            "watchdog_resumed",
                                            "008dd50a6bab4fa5b07fd02729dc1ce5"};
// Error of the service host: the service thread failed.
inline constexpr EntryKind kHostExecuteFailed{
    kExecuteFailedText, "host_execute_failed",
    "1d96c665d0cf462dbe114777d06ca8e1"};
// Error of the service host: the start handler failed.
inline constexpr EntryKind kHostStartFailed{
    kStartFailedText, "host_start_failed", "3b9d860cca4941dd907f0bb4c7e5a9b3"};
// Error of the service host: a control request's handler failed; the request
// follows.
inline constexpr EntryKind kHostRequestFailed{
    kRequestFailedText, "host_request_failed",
    "5887fb1776b94478bf50f93ef0f63559"};
// Error of the service host: the message of a state report the service manager
// refused.
inline constexpr EntryKind kHostNotifyFailed{
    {}, "host_notify_failed", "2f3cf86796254a948ba1886339cc4b27"};
// Error of the application reporter: the message of a failure outside the
// service.
inline constexpr EntryKind kProgramFailed{
    {}, "program_failed", "885a629cf1684069b749dabed09e1a33"};

// Information: a reload (SIGHUP) read KvxTCPConfig.xml again and applied
// what a reload applies; the text goes on with what changed.
inline constexpr EntryKind kSettingsReloaded{
    "Kavero TCP/IP server heeft KvxTCPConfig.xml opnieuw gelezen",
    "settings_reloaded", "0000de1a8bdd46e4b343c56049bc2f2d"};
// Error: a reload found a configuration a start would not serve with, or
// could not load its TLS files; the running settings stay.
inline constexpr EntryKind kSettingsReloadRefused{
    "Kavero TCP/IP server heeft KvxTCPConfig.xml niet opnieuw geladen",
    "settings_reload_refused", "44266f8f02914b8d9b484b2cfc0d9b63"};

// "...opnieuw gelezen; gewijzigd: A, B; pas na een herstart: C; TLS
// certificaat, sleutel en CA opnieuw geladen voor nieuwe verbindingen", or
// "...; er verandert niets" when nothing changed and no TLS is set.
std::string SettingsReloadedText(const std::vector<std::string_view>& applied,
                                 const std::vector<std::string_view>& restart,
                                 bool tls);
// "...niet opnieuw geladen; de lopende instellingen blijven in gebruik: "
// and the reasons (each "<setting>: <what is wrong>"), joined by "; ".
std::string SettingsReloadRefusedText(const std::vector<std::string>& reasons);

}  // namespace kvx

#endif  // KVX_SERVICE_SERVICE_TEXTS_H_
